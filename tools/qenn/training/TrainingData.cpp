/*
 * Reads chosen CSV columns into flat sample arrays. The names are first resolved against the
 * header into field positions, listed as inputs, then outputs, then the optional run column. Each
 * data row is then read through that list, so its leading entries line up with the numeric row
 * buffer, which is cut into inputs and outputs when the sample is added. The first problem found
 * ends the reading with a ToolError.
 */
#include "training/TrainingData.h"

#include <cmath>
#include <cstdio>

#include "ToolError.h"
#include "io/CsvReader.h"
#include "io/InputFile.h"
#include "io/Numbers.h"

namespace qenn_tool {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Column {
  std::string name;
  std::size_t field;  // index into the row
};

}  // namespace

std::vector<std::string> ParseNameList(std::string_view text, const std::string& option) {
  std::vector<std::string> names;
  // Kept for the error message, because text is consumed item by item.
  const std::string whole(text);
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view item = Trim(text.substr(0, comma));
    // Catches an empty list as well as a stray comma: "a," yields "a" and then an empty item,
    // which throws.
    if (item.empty())
      throw ToolError(option + ": empty column name in \"" + whole + "\"", ToolError::Usage);
    names.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return names;
}

Samples ReadSamples(const std::string& path, const std::vector<std::string>& inputs,
                    const std::vector<std::string>& outputs) {
  return ReadSamples(path, inputs, outputs, std::string(), nullptr);
}

Samples ReadSamples(const std::string& path, const std::vector<std::string>& inputs,
                    const std::vector<std::string>& outputs, const std::string& runColumn,
                    std::vector<std::string>* runs) {
  InputFile in(path);
  CsvReader reader(in.Get(), in.Name());
  std::vector<std::string_view> fields;
  if (!reader.Next(fields)) throw ToolError(in.Name() + ": empty, no header row");

  std::vector<std::string> header(fields.begin(), fields.end());
  std::vector<Column> columns;
  // With a null runs the run column is not looked up, and its name is ignored.
  const std::vector<std::string> runNames =
      runs != nullptr ? std::vector<std::string>{runColumn} : std::vector<std::string>{};
  for (const std::vector<std::string>* names : {&inputs, &outputs, &runNames}) {
    for (const std::string& name : *names) {
      // The list spans all three groups, so this also rejects an input that is named again as an
      // output or as the run column.
      for (const Column& c : columns)
        if (c.name == name)
          throw ToolError("column " + Quoted(name) + " is chosen twice", ToolError::Usage);
      std::size_t f = 0;
      while (f < header.size() && header[f] != name) ++f;
      // Does nothing when the name was not found, since f is then already the header's size.
      // Positions are counted from 0 here and from 1 in messages.
      for (std::size_t again = f + 1; again < header.size(); ++again)
        if (header[again] == name)
          throw ToolError(reader.Where(again + 1) + "column " + Quoted(name) + " appears twice");
      if (f == header.size()) {
        // Comes before the list of names so that a header not separated by commas gets its own
        // message.
        reader.RequireSeparated(fields);
        std::string list;
        for (const std::string& h : header) list += (list.empty() ? "" : ", ") + Quoted(h);
        throw ToolError(reader.Where() + "no column named " + Quoted(name) +
                        " (the first row names: " + list + ")");
      }
      columns.push_back(Column{name, f});
    }
  }

  Samples s;
  s.inputs = static_cast<int>(inputs.size());
  s.outputs = static_cast<int>(outputs.size());
  // Also the position of the run column in the list: with 2 inputs and 1 output, entries 0 to 2
  // are numbers and entry 3 is the run.
  const std::size_t numeric = inputs.size() + outputs.size();
  std::vector<double> row(numeric);
  while (reader.Next(fields)) {
    for (std::size_t k = 0; k < columns.size(); ++k) {
      const Column& c = columns[k];
      // A row only has to reach the chosen columns; its total number of fields may differ from the
      // header's.
      if (c.field >= fields.size())
        throw ToolError(reader.Where() + "the row has " + std::to_string(fields.size()) +
                        " fields, column " + Quoted(c.name) + " is field " +
                        std::to_string(c.field + 1));
      if (k == numeric) {
        // Appended without clearing *runs first, so entries match the sample rows only if the
        // caller passes an empty vector.
        runs->emplace_back(Trim(fields[c.field]));
        continue;
      }
      double x = 0.0;
      const ParseResult r = ParseNumber(fields[c.field], x);
      // The finiteness test is separate because a field could parse and still give an infinity or
      // NaN, which would spoil the scaling and every error sum.
      if (r != ParseResult::Ok || !std::isfinite(x))
        throw ToolError(reader.Where(c.field + 1) + Quoted(fields[c.field]) +
                        " is not a finite number (column " + Quoted(c.name) + ")");
      // The scaling takes its statistics from the values rounded to single
      // precision, where this one would be infinite.
      if (std::isinf(static_cast<float>(x)))
        throw ToolError(reader.Where(c.field + 1) + Quoted(fields[c.field]) +
                        " is beyond the single-precision range of the scaling, about 3.4e38 "
                        "(column " +
                        Quoted(c.name) + ")");
      row[k] = x;
    }
    s.Add(row.data(), row.data() + s.inputs);
  }
  if (s.Rows() == 0) throw ToolError(in.Name() + ": no data rows after the header");
  return s;
}

}  // namespace qenn_tool
