#include "ph_concise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

// Test-side geometry: a flat local frame (x east, y north, metres) around 31.2 N 121.5 E,
// mapped with spherical radii. Errors are measured back in this frame.
constexpr double kLat0 = 31.2, kLon0 = 121.5, kR = 6371000.0, kD2R = M_PI / 180.0;

// The library measures on the WGS-84 tangent plane, this frame on a sphere: lengths differ
// by a few parts per thousand.
constexpr double kScale = 1.005;

struct Xy {
    double x, y;
};

phc_point to_point(uint64_t t_ms, Xy p, double heading, double speed)
{
    phc_point q{};
    q.time_ms = t_ms;
    q.latitude = kLat0 + p.y / kR / kD2R;
    q.longitude = kLon0 + p.x / (kR * std::cos(kLat0 * kD2R)) / kD2R;
    q.elevation = 12.0;
    q.heading = heading;
    q.speed = speed;
    return q;
}

Xy to_xy(const phc_point &q)
{
    return {(q.longitude - kLon0) * kD2R * kR * std::cos(kLat0 * kD2R), (q.latitude - kLat0) * kD2R * kR};
}

double seg_dist(Xy a, Xy b, Xy q)
{
    double bx = b.x - a.x, by = b.y - a.y, qx = q.x - a.x, qy = q.y - a.y;
    double l2 = bx * bx + by * by;
    double t = l2 > 0 ? std::clamp((qx * bx + qy * by) / l2, 0.0, 1.0) : 0.0;
    return std::hypot(qx - t * bx, qy - t * by);
}

// A track sampled at 10 Hz from a kinematic model: per step, speed and yaw rate.
struct Track {
    std::vector<phc_point> samples;
    std::vector<Xy> xy;
    double x = 0, y = 0, heading = 0, speed = 0;
    uint64_t t = 1000000;
    void run(double seconds, const std::function<void(Track &)> &step)
    {
        for (int i = 0; i < (int)std::lround(seconds * 10); i++) {
            step(*this);
            x += speed * 0.1 * std::sin(heading * kD2R);
            y += speed * 0.1 * std::cos(heading * kD2R);
            t += 100;
            double h = std::fmod(std::fmod(heading, 360.0) + 360.0, 360.0);
            samples.push_back(to_point(t, {x, y}, h, speed));
            xy.push_back({x, y});
        }
    }
    void straight(double seconds, double v)
    {
        run(seconds, [v](Track &k) { k.speed = v; });
    }
    void turn(double seconds, double v, double radius) // positive radius: to the right
    {
        run(seconds, [v, radius](Track &k) {
            k.speed = v;
            k.heading += v / radius * 0.1 / kD2R;
        });
    }
    void accelerate(double seconds, double to)
    {
        double from = speed;
        int n = (int)std::lround(seconds * 10), i = 0;
        run(seconds, [&](Track &k) { k.speed = from + (to - from) * (++i) / n; });
    }
};

phc_settings defaults()
{
    return {210.0, 1.0, 300.0, 1.145916, 8388607.0, 23};
}

// History after the first n samples of a track (all when n is 0).
phc_state feed(const Track &trk, const phc_settings &set, size_t n = 0)
{
    phc_state st;
    phc_reset(&st);
    for (size_t k = 0; k < (n ? n : trk.samples.size()); k++)
        phc_add(&st, &set, &trk.samples[k]);
    return st;
}

// Feeds the track and checks after each sample what the history promises.
void check_track(const Track &trk, const phc_settings &set, const std::string &name)
{
    phc_state st;
    phc_reset(&st);
    int max_seen = 0;
    for (size_t k = 0; k < trk.samples.size(); k++) {
        phc_add(&st, &set, &trk.samples[k]);
        phc_point h[PHC_MAX_POINTS + 1];
        int n = phc_history(&st, h, PHC_MAX_POINTS + 1);
        ASSERT_GE(n, 1) << name;
        ASSERT_LE(n, set.max_points) << name;
        max_seen = std::max(max_seen, n);
        for (int i = 1; i < n; i++)
            ASSERT_LT(h[i].time_ms, h[i - 1].time_ms) << name << ": newest first";
        if (k % 7 != 0 && k + 1 != trk.samples.size())
            continue;
        // the polyline: current position, then the kept points newest first
        std::vector<Xy> line{trk.xy[k]};
        for (int i = 0; i < n; i++)
            line.push_back(to_xy(h[i]));
        double span = 0;
        for (size_t i = 1; i < line.size(); i++)
            span += std::hypot(line[i].x - line[i - 1].x, line[i].y - line[i - 1].y);
        // once the oldest sample has been let go, the history covers the whole distance
        if (n < set.max_points && h[n - 1].time_ms != trk.samples[0].time_ms) {
            EXPECT_GE(span * kScale, set.distance_m) << name << " at " << k;
        }
        if (n >= 2) {
            double last = std::hypot(line[n].x - line[n - 1].x, line[n].y - line[n - 1].y);
            EXPECT_LT((span - last) / kScale, set.distance_m) << name << " at " << k << ": a point too many";
        }
        // every sample since the oldest kept point lies within the allowable error
        for (size_t j = 0; j <= k; j++) {
            if (trk.samples[j].time_ms < h[n - 1].time_ms)
                continue;
            double best = 1e9;
            for (size_t i = 1; i < line.size(); i++)
                best = std::min(best, seg_dist(line[i - 1], line[i], trk.xy[j]));
            ASSERT_LE(best, set.allowable_error_m * 1.01 + 0.01) << name << " sample " << j << " at " << k;
        }
    }
    EXPECT_GT(max_seen, 0);
}

TEST(ConcisePathHistory, Straight)
{
    Track t;
    t.heading = 30;
    t.straight(40, 20);
    auto set = defaults();
    check_track(t, set, "straight");
    phc_state st = feed(t, set);
    // on a straight road only the chord length makes points: about one per 210 m, 300 m covered
    EXPECT_LE(st.count, 3);
}

TEST(ConcisePathHistory, ConstantRadiusCurve)
{
    Track t;
    t.straight(5, 15);
    t.turn(60, 15, 150);
    check_track(t, defaults(), "curve R150");
    auto set = defaults();
    phc_state st = feed(t, set);
    // chord whose sagitta is 1 m on R 150: 2 sqrt(2 R e - e^2) = 34.6 m; 300 m need 9 or more
    EXPECT_GE(st.count, 9);
    Track tight;
    tight.turn(60, 10, -40); // left, R 40: the 23-point budget binds before 300 m
    check_track(tight, set, "curve R40");
}

TEST(ConcisePathHistory, StopAndGo)
{
    Track t;
    t.heading = 90;
    t.straight(10, 15);
    t.accelerate(5, 0);
    t.straight(30, 0);
    t.accelerate(5, 12);
    t.turn(10, 12, 60);
    check_track(t, defaults(), "stop");
    auto set = defaults();
    phc_state st = feed(t, set, 150 + 300);
    int at_stop = st.count;
    // standing still 30 s adds no points
    EXPECT_LE(at_stop, 3);
}

TEST(ConcisePathHistory, UTurn)
{
    Track t;
    t.straight(10, 15);
    t.turn(M_PI * 8 / 5, 5, 8); // half a circle of radius 8 at 5 m/s
    t.straight(20, 15);
    check_track(t, defaults(), "u-turn");
}

TEST(ConcisePathHistory, NoisyWindingRoadAndSmallBudget)
{
    std::mt19937 rng(7);
    std::normal_distribution<double> yaw(0.0, 4.0), noise(0.0, 0.15);
    Track t;
    t.speed = 14;
    t.run(90, [&](Track &k) { k.heading += yaw(rng) * 0.1; });
    for (auto &s : t.samples) { // position noise as a receiver gives it
        Xy p = to_xy(s);
        p.x += noise(rng);
        p.y += noise(rng);
        s = to_point(s.time_ms, p, s.heading, s.speed);
    }
    for (size_t i = 0; i < t.samples.size(); i++)
        t.xy[i] = to_xy(t.samples[i]);
    auto set = defaults();
    check_track(t, set, "winding");
    set.max_points = 15;
    set.allowable_error_m = 0.5;
    check_track(t, set, "winding, 15 points");
}

TEST(ConcisePathHistory, ResetForgets)
{
    Track t;
    t.turn(20, 10, 30);
    auto set = defaults();
    phc_state st = feed(t, set);
    EXPECT_GT(st.count, 1);
    phc_reset(&st);
    phc_point h[PHC_MAX_POINTS];
    EXPECT_EQ(phc_history(&st, h, PHC_MAX_POINTS), 0);
    phc_add(&st, &set, &t.samples[5]);
    ASSERT_EQ(phc_history(&st, h, PHC_MAX_POINTS), 1);
    EXPECT_EQ(h[0].time_ms, t.samples[5].time_ms);
}

} // namespace
