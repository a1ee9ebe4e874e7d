/*
 * Implements polynomial layers of degree 1 to 9 around one shared base that holds the degree and a
 * fixed array of coefficients. Evaluation, storing and printing run over terms 0 to the degree, so
 * array entries above it stay zero and unused. The template adds just the type id, picked from a
 * table by degree, and the extern "C" creators give the layer factory a one-PE layer of each
 * degree.
 */
#include <polnet/CQePolyLayer.h>

#include <qennrt/persistence/QeRecord.h>

#include <ostream>
#include <string>

namespace {

// Indexed by degree; entry 0 is null because the template's static_assert rules out degree 0. The
// order must match the two tag tables below.
const char* const kIds[CQePolyLayer::kMaxDegree + 1] = {
    nullptr,         "CQePoly1Layer", "CQePoly2Layer", "CQePoly3Layer", "CQePoly4Layer",
    "CQePoly5Layer", "CQePoly6Layer", "CQePoly7Layer", "CQePoly8Layer", "CQePoly9Layer",
};

const wchar_t* const kStartTags[CQePolyLayer::kMaxDegree + 1] = {
    nullptr,
    L"<StartQePoly1Layer>",
    L"<StartQePoly2Layer>",
    L"<StartQePoly3Layer>",
    L"<StartQePoly4Layer>",
    L"<StartQePoly5Layer>",
    L"<StartQePoly6Layer>",
    L"<StartQePoly7Layer>",
    L"<StartQePoly8Layer>",
    L"<StartQePoly9Layer>",
};

const wchar_t* const kEndTags[CQePolyLayer::kMaxDegree + 1] = {
    nullptr,
    L"<EndQePoly1Layer>",
    L"<EndQePoly2Layer>",
    L"<EndQePoly3Layer>",
    L"<EndQePoly4Layer>",
    L"<EndQePoly5Layer>",
    L"<EndQePoly6Layer>",
    L"<EndQePoly7Layer>",
    L"<EndQePoly8Layer>",
    L"<EndQePoly9Layer>",
};

}  // namespace

// m_coeff{} zeroes the whole array, so setting c1 alone yields f(x) = x.
CQePolyLayer::CQePolyLayer(int degree, int n) : CQeLayer(n), m_degree(degree), m_coeff{} {
  m_coeff[1] = 1.0;
}

CQePolyLayer::CQePolyLayer(const CQePolyLayer& other) : CQeLayer(other), m_degree(other.m_degree) {
  for (int k = 0; k <= kMaxDegree; ++k) m_coeff[k] = other.m_coeff[k];
}

// m_degree stays as it is, which is why both sides must have the same degree.
CQePolyLayer& CQePolyLayer::operator=(const CQePolyLayer& other) {
  if (this != &other) {
    CQeLayer::operator=(other);
    for (int k = 0; k <= kMaxDegree; ++k) m_coeff[k] = other.m_coeff[k];
  }
  return *this;
}

CQePolyLayer::~CQePolyLayer() = default;

int CQePolyLayer::GetDegree() const {
  return m_degree;
}

void CQePolyLayer::SetCoeff(int k, double value) {
  if (k >= 0 && k <= m_degree) m_coeff[k] = value;
}

double CQePolyLayer::GetCoeff(int k) const {
  return (k >= 0 && k <= m_degree) ? m_coeff[k] : 0.0;
}

// All three evaluate by Horner's rule from the highest term down:
//   f(x)   = (...((cN*x + c(N-1))*x + c(N-2))...)*x + c0
//   f'(x)  = (...(N*cN*x + (N-1)*c(N-1))*x ...)*x + 1*c1
//   f''(x) = (...(N*(N-1)*cN*x + (N-1)*(N-2)*c(N-1))*x ...)*x + 2*1*c2
// each step one multiplication by x and one addition, in that order, and
// each term's factor k or k*(k-1) applied to its coefficient first. Results
// are therefore fixed bit for bit by the coefficients and x.
double CQePolyLayer::transfer_function(double x) const {
  // With degree 2, coefficients 1, 2, 3 and x = 2, y goes 3, then 3*2+2 = 8, then 8*2+1 = 17.
  double y = m_coeff[m_degree];
  for (int k = m_degree - 1; k >= 0; --k) y = y * x + m_coeff[k];
  return y;
}

double CQePolyLayer::transfer_function_d(double x, double) const {
  // The same example gives 2*3 = 6, then 6*2 + 1*2 = 14. At degree 1 the loop does not run and the
  // result is c1.
  double g = static_cast<double>(m_degree) * m_coeff[m_degree];
  for (int k = m_degree - 1; k >= 1; --k) g = g * x + static_cast<double>(k) * m_coeff[k];
  return g;
}

double CQePolyLayer::transfer_function_dd(double x, double, double) const {
  // A straight line has no second derivative term, so the result is 0.0 whatever c1 holds.
  if (m_degree < 2) return 0.0;
  double h = static_cast<double>(m_degree * (m_degree - 1)) * m_coeff[m_degree];
  for (int k = m_degree - 1; k >= 2; --k) h = h * x + static_cast<double>(k * (k - 1)) * m_coeff[k];
  return h;
}

void CQePolyLayer::Serialize(QeRTArchive& ar) {
  QeRecord::Guarded(ar, [&] {
    QeRecord::Frame frame(ar, kStartTags[m_degree], kEndTags[m_degree], GetVersion());
    CQeLayer::Serialize(ar);
    // A local copy goes through the archive, so loading cannot overwrite the degree fixed by the
    // class; a record of another degree is rejected before its coefficients are read.
    int degree = m_degree;
    QeRecord::Item(ar, degree);
    if (degree != m_degree)
      QeRecord::Damaged(
          ar, std::string("a ") + GetId() + " record of degree " + std::to_string(degree));
    for (int k = 0; k <= m_degree; ++k) QeRecord::Item(ar, m_coeff[k]);
    frame.End();
  });
}

void CQePolyLayer::print(std::ostream& os, int width) {
  CQeLayer::print(os, width);
  os << "Degree:\t";
  os.width(width);
  os << m_degree << "\n";
  os << "Coefficients:\t";
  for (int k = 0; k <= m_degree; ++k) {
    if (k > 0) os << "\t";
    os.width(width);
    os << m_coeff[k];
  }
  os << "\n";
}

QeRTArchive& operator<<(QeRTArchive& ar, CQePolyLayer& layer) {
  layer.Serialize(ar);
  return ar;
}

QeRTArchive& operator>>(QeRTArchive& ar, CQePolyLayer& layer) {
  layer.Serialize(ar);
  return ar;
}

std::ostream& operator<<(std::ostream& os, CQePolyLayer& layer) {
  layer.print(os, 10);
  return os;
}

// Defined here rather than in the header because it needs the file-local id table; the explicit
// instantiations below supply it to users of the header.
template <int N>
const char* CQePolyNLayer<N>::GetId() const {
  return kIds[N];
}

template class CQePolyNLayer<1>;
template class CQePolyNLayer<2>;
template class CQePolyNLayer<3>;
template class CQePolyNLayer<4>;
template class CQePolyNLayer<5>;
template class CQePolyNLayer<6>;
template class CQePolyNLayer<7>;
template class CQePolyNLayer<8>;
template class CQePolyNLayer<9>;

// A creator passes on any exception of the allocation or the constructor; the
// layer factory catches it.
extern "C" {
// C linkage keeps the name unmangled, which lookup by name relies on.
CQeBaseLayer* PolyType1Creator() {
  return new CQePoly1Layer(1);
}
CQeBaseLayer* PolyType2Creator() {
  return new CQePoly2Layer(1);
}
CQeBaseLayer* PolyType3Creator() {
  return new CQePoly3Layer(1);
}
CQeBaseLayer* PolyType4Creator() {
  return new CQePoly4Layer(1);
}
CQeBaseLayer* PolyType5Creator() {
  return new CQePoly5Layer(1);
}
CQeBaseLayer* PolyType6Creator() {
  return new CQePoly6Layer(1);
}
CQeBaseLayer* PolyType7Creator() {
  return new CQePoly7Layer(1);
}
CQeBaseLayer* PolyType8Creator() {
  return new CQePoly8Layer(1);
}
CQeBaseLayer* PolyType9Creator() {
  return new CQePoly9Layer(1);
}
}
