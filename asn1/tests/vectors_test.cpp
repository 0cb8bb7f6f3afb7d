// Walks the independent vector folders: every valid encoding decodes to its JSON value,
// re-encodes to the same octets, and its JSON value encodes to those octets; every encoding
// that NEGATIVE.md lists as reject or non-canonical is refused.
#include <gtest/gtest.h>

#include "test_support.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "asn1rt/test_values.h"
#include "v2xasn/ieee1609dot2.h"
#include "v2xasn/ydt3957.h"

namespace fs = std::filesystem;
using nlohmann::json;
using asn1rt::testing::AlignedValue;
using asn1rt::testing::unhex;

namespace {

struct Set {
  const char* folder;
  const asn1rt::TypeEntry* (*table)(size_t*);
};
const Set kSets[] = {{"ieee1609dot2", &v2xasn::typeTable}, {"ydt3957", &v2xasn_ydt3957::typeTable}};

const asn1rt::TypeDesc* findType(const Set& s, const std::string& name) {
  size_t n = 0;
  const asn1rt::TypeEntry* t = s.table(&n);
  for (size_t i = 0; i < n; ++i)
    if (name == t[i].name) return t[i].desc;
  return nullptr;
}

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

fs::path vectorsDir() {
  return fs::path(v2x_test::testdata_dir()) / "vectors";
}

// JSON reads integers beyond 64 bits as floating point numbers; JER values hold no others.
bool hasWideInteger(const json& j) {
  if (j.is_number_float()) return true;
  if (j.is_structured())
    for (const auto& e : j) if (hasWideInteger(e)) return true;
  return false;
}

// The JSON reader throws on a number no double holds (a 1024-bit PSID, say). Such a number can
// only be an integer far beyond 64 bits: it is read as the largest double, which marks it wide.
std::string capWideNumbers(const std::string& text) {
  std::string out;
  bool inString = false;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (inString) {
      if (c == '\\' && i + 1 < text.size())
        out += text[i++];  // the escaped character goes with it
      else if (c == '"')
        inString = false;
      out += text[i++];
      continue;
    }
    if (c == '"') {
      inString = true;
      out += text[i++];
      continue;
    }
    if (c != '-' && !std::isdigit(static_cast<unsigned char>(c))) {
      out += text[i++];
      continue;
    }
    size_t j = i + 1;
    while (j < text.size() && text[j] != '\0' && std::strchr("0123456789+-.eE", text[j])) ++j;
    std::string number = text.substr(i, j - i);
    if (std::isfinite(std::strtod(number.c_str(), nullptr)))
      out += number;
    else
      out += c == '-' ? "-1.7976931348623157e308" : "1.7976931348623157e308";
    i = j;
  }
  return out;
}

// One vector: the encoding decodes to the JSON value, re-encodes to the same octets, and the
// JSON value encodes to them; a value with integers beyond 64 bits is refused as too big.
void checkVector(const Set& s, const std::string& jsonText, const std::string& hexText) {
  json doc = json::parse(capWideNumbers(jsonText));
  const asn1rt::TypeDesc* d = findType(s, doc["type"].get<std::string>());
  ASSERT_NE(d, nullptr) << doc["type"];
  std::vector<OSOCTET> bytes = unhex(hexText);
  OSRTCtxtPtr ctx(new ASN1Context);
  AlignedValue v(d->size);
  if (hasWideInteger(doc["value"])) {
    // Unbounded integers are held in 64 bits; wider ones are refused by design.
    EXPECT_EQ(asn1rt::oerDecode(ctx.get(), *d, bytes.data(), bytes.size(), v.get()), RTERR_TOOBIG);
    rtxErrReset(ctx.get());
    rtxMemFree(ctx.get());
    return;
  }
  ASSERT_EQ(asn1rt::oerDecode(ctx.get(), *d, bytes.data(), bytes.size(), v.get()), 0) << ctx->errorText();
  std::string text;
  ASSERT_EQ(asn1rt::jerEncode(ctx.get(), *d, v.get(), text), 0) << ctx->errorText();
  EXPECT_EQ(json::parse(text), doc["value"]);

  std::vector<OSOCTET> out(bytes.size() + 64);
  size_t len = 0;
  ASSERT_EQ(asn1rt::oerEncode(ctx.get(), *d, v.get(), out.data(), out.size(), &len), 0) << ctx->errorText();
  EXPECT_EQ(std::vector<OSOCTET>(out.begin(), out.begin() + static_cast<long>(len)), bytes);

  AlignedValue w(d->size);
  std::string jtext = doc["value"].dump();
  ASSERT_EQ(asn1rt::jerDecode(ctx.get(), *d, jtext.data(), jtext.size(), w.get()), 0) << ctx->errorText();
  EXPECT_TRUE(asn1rt::equal(*d, v.get(), w.get()));
  ASSERT_EQ(asn1rt::oerEncode(ctx.get(), *d, w.get(), out.data(), out.size(), &len), 0) << ctx->errorText();
  EXPECT_EQ(std::vector<OSOCTET>(out.begin(), out.begin() + static_cast<long>(len)), bytes);
  rtxMemFree(ctx.get());
}

TEST(Vectors, ValidEncodingsMatchTheirJsonValues) {
  size_t checked = 0;
  for (const Set& s : kSets) {
    fs::path dir = vectorsDir() / s.folder;
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    std::vector<fs::path> files;
    for (auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".json") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const fs::path& jf : files) {
      SCOPED_TRACE(jf.filename().string());
      fs::path hf = jf;
      hf.replace_extension(".hex");
      checkVector(s, readFile(jf), readFile(hf));
      ++checked;
    }
  }
  EXPECT_GE(checked, 80u);
}

// A PSID of 1024 bits: its decimal text is beyond any double, the walk neither throws nor
// accepts it; numbers in strings stay as they are.
TEST(Vectors, NumberBeyondADoubleIsRefusedAsTooBig) {
  std::string big = "1";  // 2^1024 - 1 in decimal, built by doubling
  for (int bit = 1; bit < 1024; ++bit) {
    int carry = 1;
    for (size_t k = big.size(); k-- > 0;) {
      int x = (big[k] - '0') * 2 + carry;
      big[k] = static_cast<char>('0' + x % 10);
      carry = x / 10;
    }
    if (carry) big.insert(big.begin(), static_cast<char>('0' + carry));
  }
  ASSERT_EQ(big.size(), 309u);
  EXPECT_THROW(json::parse(big).dump(), json::exception);
  checkVector(kSets[0], "{\"type\": \"Psid\", \"value\": " + big + "}", "8180" + std::string(256, 'f'));

  EXPECT_EQ(capWideNumbers("{\"a\": \"" + big + "\\\"\", \"b\": [-" + big + ", 1e2]}"),
            "{\"a\": \"" + big + "\\\"\", \"b\": [-1.7976931348623157e308, 1e2]}");
}

TEST(Vectors, InvalidEncodingsAreRefused) {
  size_t checked = 0;
  for (const Set& s : kSets) {
    fs::path dir = vectorsDir() / s.folder;
    std::istringstream md(readFile(dir / "NEGATIVE.md"));
    std::string line;
    OSRTCtxtPtr ctx(new ASN1Context);
    while (std::getline(md, line)) {
      // | `file` | `Type` | rules | expect | reason | toolkit |
      if (line.rfind("| `", 0) != 0) continue;
      std::vector<std::string> cols;
      std::stringstream ls(line);
      std::string col;
      while (std::getline(ls, col, '|')) {
        col.erase(0, col.find_first_not_of(" `"));
        col.erase(col.find_last_not_of(" `") + 1);
        cols.push_back(col);
      }
      ASSERT_GE(cols.size(), 5u) << line;
      const std::string& file = cols[1];
      const std::string& type = cols[2];
      const std::string& expect = cols[4];
      SCOPED_TRACE(file);
      ASSERT_TRUE(expect == "reject" || expect == "non-canonical") << expect;
      const asn1rt::TypeDesc* d = findType(s, type);
      ASSERT_NE(d, nullptr) << type;
      std::vector<OSOCTET> bytes = unhex(readFile(dir / file));
      ASSERT_FALSE(bytes.empty());
      AlignedValue v(d->size);
      EXPECT_NE(asn1rt::oerDecode(ctx.get(), *d, bytes.data(), bytes.size(), v.get()), 0);
      EXPECT_NE(rtxErrGetLastError(ctx.get()), 0);
      rtxErrReset(ctx.get());
      rtxMemFree(ctx.get());
      ++checked;
    }
  }
  EXPECT_GE(checked, 25u);
}

}  // namespace
