// Helpers shared by the tests of the platform stand-ins and the facility daemon.
#ifndef V2X_TEST_SUPPORT_HPP
#define V2X_TEST_SUPPORT_HPP

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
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

// Fixtures get the modes given, whatever the umask of whoever runs the tests and however the
// clone's own files are open to its group: the stations refuse what group or others may write.
// The defaults are what a umask of 022 gives.

// Writes a file: a new one with exactly this mode, one that is there already emptied first and
// left with its mode (as a stream would); throws when it cannot.
inline void write_file(const std::string &path, const std::string &content, mode_t mode = 0644)
{
    bool made = true;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno == EEXIST) {
        made = false;
        fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    }
    if (fd < 0)
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    bool ok = !made || ::fchmod(fd, mode) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok)
        throw std::runtime_error("cannot finish " + path + ": " + std::strerror(errno));
}

// Makes each missing folder of the path with exactly this mode (those there already are left as
// they are); throws when it cannot.
inline void make_dirs(const std::string &path, mode_t mode = 0755)
{
    std::filesystem::path made;
    for (const auto &part : std::filesystem::path(path)) {
        made /= part;
        if (::mkdir(made.c_str(), mode) == 0) {
            if (::chmod(made.c_str(), mode) != 0)
                throw std::runtime_error("cannot set the mode of " + made.string() + ": " + std::strerror(errno));
        } else if (errno != EEXIST) {
            throw std::runtime_error("cannot make " + made.string() + ": " + std::strerror(errno));
        }
    }
}

// Copies a file (a shipped one, say) with exactly this mode; throws when it cannot.
inline void copy_file(const std::string &from, const std::string &to, mode_t mode = 0644)
{
    std::ifstream in(from, std::ios::binary);
    std::string text(std::istreambuf_iterator<char>(in), {});
    if (!in.is_open() || in.bad())
        throw std::runtime_error("cannot read " + from);
    write_file(to, text, mode);
}

// The process's working directory is `dir` while this lives.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::string &dir) : before_(std::filesystem::current_path())
    {
        std::filesystem::current_path(dir);
    }
    ~WorkingDirectory()
    {
        std::error_code ec;
        std::filesystem::current_path(before_, ec);
    }
    WorkingDirectory(const WorkingDirectory &) = delete;
    WorkingDirectory &operator=(const WorkingDirectory &) = delete;

private:
    std::filesystem::path before_;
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

// The whole content of a text file ("" when it cannot be read).
inline std::string read_text(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The names in a folder (hidden ones included), sorted.
inline std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Polls cond every millisecond or two until it holds or at least ms have passed. The default is
// generous: a busy machine may take seconds for what takes milliseconds on an idle one.
inline bool wait_for(const std::function<bool()> &cond, int ms = 20000)
{
    for (int i = 0; i < ms / 2; i++) {
        if (cond())
            return true;
        poll(nullptr, 0, 2);
    }
    return cond();
}

// Judging a schedule from the arrival times a receiver stamped. A busy machine makes any arrival
// late, by any amount, but never early, and a sender that keeps its schedule does not carry one
// arrival's lateness on to the next. So the lower envelope tells the schedule: the least lateness
// in every run of a few consecutive arrivals stays near zero however busy the machine is, while a
// wrong interval or a lost phase moves it away.
struct Lateness {
    std::vector<double> us; // each arrival's lateness behind its due time; the least is 0

    // The largest, over every run of `window` consecutive arrivals, of the least lateness in it.
    double envelope_us(std::size_t window) const
    {
        double worst = 0;
        for (std::size_t i = 0; i + window <= us.size(); i++)
            worst = std::max(worst, *std::min_element(us.begin() + static_cast<std::ptrdiff_t>(i),
                                                      us.begin() + static_cast<std::ptrdiff_t>(i + window)));
        return worst;
    }
    // The lateness in milliseconds, for a failure message.
    std::string text() const
    {
        std::string t;
        for (double x : us)
            t += std::to_string(std::lround(x / 1000)) + " ";
        return t + "ms late";
    }
};

// Lateness of each arrival behind its due time; due times from any origin.
inline Lateness lateness(const std::vector<double> &arrival_us, const std::vector<double> &due_us)
{
    Lateness l;
    for (std::size_t i = 0; i < arrival_us.size() && i < due_us.size(); i++)
        l.us.push_back(arrival_us[i] - due_us[i]);
    if (!l.us.empty()) {
        double least = *std::min_element(l.us.begin(), l.us.end());
        for (double &x : l.us)
            x -= least;
    }
    return l;
}

// A periodic timer's arrivals on the grid phase + tick * interval. The phase is the one under
// which the arrivals are least late in sum: the phase of the earliest ones, since an arrival
// before it would count as almost a whole interval late (arrivals up to early_us before a due
// time count as on it, for clock rounding). An arrival a whole interval late counts as on time
// for the next tick.
struct Grid : Lateness {
    std::vector<long> ticks; // from 0 at the first arrival
    long skipped = 0;        // ticks between the first and the last arrival without one
};

inline Grid fit_grid(const std::vector<uint64_t> &arrival_us, double interval_us, double early_us = 2000)
{
    Grid g;
    const std::size_t n = arrival_us.size();
    if (n == 0)
        return g;
    auto late_from = [&](double phase) {
        std::vector<double> l;
        for (uint64_t t : arrival_us) {
            double r = std::fmod(static_cast<double>(t) - phase + early_us, interval_us);
            l.push_back((r < 0 ? r + interval_us : r) - early_us);
        }
        return l;
    };
    double phase = static_cast<double>(arrival_us[0]), best = 1e300;
    for (uint64_t t : arrival_us) {
        std::vector<double> l = late_from(static_cast<double>(t));
        double sum = 0;
        for (double x : l)
            sum += x;
        if (sum < best) {
            best = sum;
            phase = static_cast<double>(t);
        }
    }
    g.us = late_from(phase);
    const double least = *std::min_element(g.us.begin(), g.us.end());
    phase += least;
    for (std::size_t i = 0; i < n; i++) {
        g.us[i] -= least;
        double due = static_cast<double>(arrival_us[i]) - g.us[i];
        g.ticks.push_back(std::lround((due - phase) / interval_us));
    }
    for (std::size_t i = n; i-- > 0;)
        g.ticks[i] -= g.ticks[0];
    g.skipped = g.ticks[n - 1] - static_cast<long>(n - 1);
    return g;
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
