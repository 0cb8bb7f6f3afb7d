// Small helpers for codec tests, fuzz targets and benchmarks.
#ifndef V2X_ASN1RT_TEST_VALUES_H
#define V2X_ASN1RT_TEST_VALUES_H

#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "asn1rt/asn1rt.h"

namespace asn1rt::testing {

// Storage for one value of a generated type, aligned for any of them.
class AlignedValue {
 public:
  explicit AlignedValue(size_t size) : words_(size / sizeof(Word) + 1) {}
  void* get() { return words_.data(); }

 private:
  struct alignas(16) Word {
    unsigned char b[16];
  };
  std::vector<Word> words_;
};

// Octets of a hex text; white space is skipped.
inline std::vector<OSOCTET> unhex(const std::string& text) {
  std::vector<OSOCTET> out;
  int hi = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<OSOCTET>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

// Octets of one vector file under the shared data folder, e.g. "ieee1609dot2/x.hex"; empty when
// the file is missing. The folder comes from V2X_SHARED_DIR, else from fallback (the repository's copy).
#ifdef V2X_TESTDATA_DIR
inline std::vector<OSOCTET> readVector(const std::string& relPath, const char* fallback = V2X_TESTDATA_DIR) {
#else
inline std::vector<OSOCTET> readVector(const std::string& relPath, const char* fallback = "testdata") {
#endif
  const char* env = std::getenv("V2X_SHARED_DIR");
  std::ifstream f(std::string(env && *env ? env : fallback) + "/vectors/" + relPath);
  std::string hex;
  std::getline(f, hex);
  return unhex(hex);
}

}  // namespace asn1rt::testing

#endif
