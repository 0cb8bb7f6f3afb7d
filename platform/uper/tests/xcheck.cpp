/*
 * Hands a batch of text requests to an Erlang program, collects its answers, and converts bytes to
 * and from hex text. Requests and answers pass through two files in a fresh temporary folder, one
 * request to a line, so a request must hold no newline. The folder is removed before the result is
 * judged, so a failed erl run leaves no files there.
 */
#include "xcheck.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace xcheck {

std::vector<std::string> run(const std::vector<std::string> &requests)
{
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / "xcheck-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    fs::path dir(tmpl);
    fs::path in = dir / "in", out = dir / "out";
    {
        std::ofstream f(in);
        for (const auto &r : requests)
            f << r << '\n';
    }
    std::string cmd = std::string("ERL_CRASH_DUMP_SECONDS=0 ") + V2X_ERL + " -noshell -pa '" + V2X_XCHECK_DIR +
                      "' -run csae53_xcheck main '" + in.string() + "' '" + out.string() +
                      "' -s init stop";
    int rc = std::system(cmd.c_str());
    std::vector<std::string> lines;
    std::ifstream f(out);
    for (std::string l; std::getline(f, l);)
        lines.push_back(l);
    fs::remove_all(dir);
    if (rc != 0 || lines.empty() != requests.empty())
        throw std::runtime_error("erl failed: " + cmd);
    return lines;
}

std::string hex(const uint8_t *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

std::vector<uint8_t> unhex(const std::string &h)
{
    std::vector<uint8_t> v;
    // An odd last digit is dropped: "3af" gives the single byte 0x3a. A pair such as "zz" makes
    // std::stoi throw.
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        v.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return v;
}

}  // namespace xcheck
