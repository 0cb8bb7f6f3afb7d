// Helpers shared by the tests of the platform stand-ins and the facility daemon.
#ifndef V2X_TEST_SUPPORT_HPP
#define V2X_TEST_SUPPORT_HPP

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace v2x_test {

// A private temporary directory, removed with everything in it.
class TempDir {
public:
    explicit TempDir(const std::string &prefix = "v2x_test")
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
        if (!mkdtemp(tmpl.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir()
    {
        std::error_code ec;
        // a test may have taken its own rights away to provoke a failure
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Folder of the test data (vectors): V2X_SHARED_DIR when set (ctest sets it), else the
// repository's own copy.
inline std::string testdata_dir()
{
    const char *env = std::getenv("V2X_SHARED_DIR");
    if (env && *env)
        return env;
#ifdef V2X_TESTDATA_DIR
    return V2X_TESTDATA_DIR;
#else
    return "testdata";
#endif
}

// Polls cond every millisecond or two until it holds or ms have passed.
inline bool wait_for(const std::function<bool()> &cond, int ms = 5000)
{
    for (int i = 0; i < ms / 2; i++) {
        if (cond())
            return true;
        poll(nullptr, 0, 2);
    }
    return cond();
}

// The median of the values (0 for none). Schedules between processes are judged by their typical
// step, so that one stall of a loaded machine does not decide a test.
inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// Bytes of a hexadecimal text (two digits a byte).
inline std::vector<unsigned char> unhex(const std::string &hex)
{
    std::vector<unsigned char> out;
    for (std::size_t k = 0; k + 1 < hex.size(); k += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(k, 2), nullptr, 16)));
    return out;
}

} // namespace v2x_test

#endif
