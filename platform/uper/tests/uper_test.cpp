// The UPER runtime calls against the published vectors and the Erlang/OTP codec.
#include <gtest/gtest.h>

#include "test_support.hpp"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "MessageFrame.h"
#include "PathHistory.h"
#include "PathHistoryPoint.h"
#include "PathPrediction.h"
#include "VehicleSafetyExtensions.h"
#include "bsm_dump.h"
#include "oss_api.h"
#include "uper_arena.h"
#include "xcheck.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer through a macro, Clang through __has_feature; both end in this
// one name, which guards the poison check further down.
#define UPER_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UPER_TEST_ASAN 1
#endif
#endif
#ifdef UPER_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

fs::path vector_dir()
{
    return fs::path(v2x_test::testdata_dir()) / "vectors" / "csae53";
}

// A file that cannot be opened gives an empty string and no error here, so the failure shows only
// in what the caller does with the text.
std::string read_text(const fs::path &p)
{
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

Bytes read_hex(const fs::path &p)
{
    std::string s = read_text(p);
    // Cuts the line end before unhex. For a text of nothing but blanks find_last_not_of gives
    // npos, npos + 1 wraps to 0 and the whole string is erased.
    s.erase(s.find_last_not_of(" \r\n") + 1);
    return xcheck::unhex(s);
}

// name -> bytes of every valid vector
std::map<std::string, Bytes> valid_vectors()
{
    // Keyed by the file name without .hex, e.g. bsm_edges_min. The map is sorted, so the vectors
    // are visited in the same order whatever order the directory lists them in.
    std::map<std::string, Bytes> out;
    for (const auto &e : fs::directory_iterator(vector_dir())) {
        std::string n = e.path().filename().string();
        if (e.path().extension() == ".hex" && n.find(".bad.") == std::string::npos)
            out[e.path().stem().string()] = read_hex(e.path());
    }
    return out;
}

// Each test runs in a fixture object of its own, so no flags, error text or arena memory pass from
// one test to the next through world. Frames have to be freed before the test ends, because
// TearDown closes the context they belong to.
class Uper : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running, so a missing vector directory is
        // reported once with its hint instead of as a series of read errors.
        ASSERT_TRUE(fs::is_directory(vector_dir())) << vector_dir() << ": set V2X_SHARED_DIR";
        ASSERT_EQ(ossinit(&world, &varna), 0);
        ASSERT_EQ(ossSetEncodingRules(&world, OSS_PER_UNALIGNED), 0);
    }
    void TearDown() override { ossterm(&world); }

    // Starts from a null value, as ossDecode demands, so after a failure *out is null as well. The
    // const_cast is needed because OssBuf serves both directions and holds a plain pointer.
    int decode(const Bytes &b, MessageFrame_t **out)
    {
        int pdu = MessageFrame_PDU;
        OssBuf in{static_cast<long>(b.size()), const_cast<uint8_t *>(b.data())};
        void *v = nullptr;
        int rc = ossDecode(&world, &pdu, &in, &v);
        *out = static_cast<MessageFrame_t *>(v);
        return rc;
    }

    // ossEncode reads ob.length as the room and overwrites it with the encoded length. out is cut
    // to that length, or emptied on failure, so an earlier result cannot pass for a new one.
    int encode(MessageFrame_t *mf, Bytes &out, size_t room = 8192)
    {
        out.assign(room, 0);
        OssBuf ob{static_cast<long>(out.size()), out.data()};
        int rc = ossEncode(&world, MessageFrame_PDU, mf, &ob);
        out.resize(rc == 0 ? static_cast<size_t>(ob.length) : 0);
        return rc;
    }

    // A frame that is not a BSM, or whose text does not fit, gives "?". No real dump equals that,
    // since each begins with "cnt=", so a comparison with the Erlang text fails.
    std::string dump(const MessageFrame_t *mf)
    {
        char buf[16384];
        return bsm_dump(mf, buf, sizeof(buf)) >= 0 ? std::string(buf) : std::string("?");
    }

    // Source of the blocks hung into frames by hand; ossFreePDU releases them together with the
    // frame.
    void *mem(size_t n) { return ossGetInitializedMemory(&world, static_cast<long>(n)); }

    // A BSM with the shape the live source builds; values drawn inside the constraints.
    MessageFrame_t *random_bsm(std::mt19937 &rng)
    {
        // Both bounds are inclusive. All values come from rng in a fixed order, so adding,
        // removing or moving a draw changes every later value of the same seed.
        auto r = [&](long lo, long hi) { return std::uniform_int_distribution<long>(lo, hi)(rng); };
        auto coin = [&] { return r(0, 1) == 1; };
        // The block is zero-filled, so each OPTIONAL pointer not set below stays null and counts
        // as absent.
        auto *mf = static_cast<MessageFrame_t *>(mem(sizeof(MessageFrame_t)));
        mf->present = MessageFrame_PR_bsmFrame;
        BasicSafetyMessage_t *b = &mf->choice.bsmFrame;
        b->msgCnt = r(0, 127);
        uint8_t id[8];
        for (auto &c : id)
            c = static_cast<uint8_t>(r(0, 255));
        // Copies the eight octets into storage owned by b->id, so the local array may go out of
        // scope.
        OCTET_STRING_fromBuf(&b->id, reinterpret_cast<const char *>(id), 8);
        b->secMark = r(0, 65535);
        b->pos.lat = r(-900000000, 900000001);
        b->pos.Long = r(-1799999999, 1800000001);
        if (coin()) {
            b->pos.elevation = static_cast<long *>(mem(sizeof(long)));
            *b->pos.elevation = r(-4096, 61439);
        }
        if (coin()) {
            b->posAccuracy = static_cast<PositionalAccuracy *>(mem(sizeof(PositionalAccuracy_t)));
            b->posAccuracy->semiMajor = r(0, 255);
            b->posAccuracy->semiMinor = r(0, 255);
            b->posAccuracy->orientation = r(0, 65535);
        }
        b->transmission = r(0, 7);
        b->speed = r(0, 8191);
        b->heading = r(0, 28800);
        if (coin()) {
            b->angle = static_cast<long *>(mem(sizeof(long)));
            *b->angle = r(-126, 127);
        }
        b->accelSet.Long = r(-2000, 2001);
        b->accelSet.lat = r(-2000, 2001);
        b->accelSet.vert = r(-127, 127);
        b->accelSet.yaw = r(-32767, 32767);
        if (coin()) {
            b->brakes.brakePadel = static_cast<long *>(mem(sizeof(long)));
            *b->brakes.brakePadel = r(0, 2);
            b->brakes.wheelBrakes = static_cast<BIT_STRING_t *>(mem(sizeof(BIT_STRING_t)));
            b->brakes.wheelBrakes->buf = static_cast<uint8_t *>(mem(1));
            b->brakes.wheelBrakes->size = 1;
            // Five bits in one octet leave three unused. The shift by 3 puts the drawn value in
            // the top bits and keeps the padding zero: 31 becomes 0xF8.
            b->brakes.wheelBrakes->bits_unused = 3;
            b->brakes.wheelBrakes->buf[0] = static_cast<uint8_t>(r(0, 31) << 3);
        }
        b->size.width = r(0, 1023);
        b->size.length = r(0, 4095);
        b->vehicleClass.classification = r(0, 255);
        if (coin()) {
            auto *e = static_cast<VehicleSafetyExtensions *>(mem(sizeof(VehicleSafetyExtensions_t)));
            b->safetyExt = e;
            if (coin()) {
                e->events = static_cast<BIT_STRING_t *>(mem(sizeof(BIT_STRING_t)));
                e->events->buf = static_cast<uint8_t *>(mem(2));
                e->events->size = 2;
                // Thirteen bits: eight in the first octet and five at the top of the second, hence
                // the same shift by 3 there.
                e->events->bits_unused = 3;
                e->events->buf[0] = static_cast<uint8_t>(r(0, 255));
                e->events->buf[1] = static_cast<uint8_t>(r(0, 31) << 3);
            }
            if (coin()) {
                e->lights = static_cast<BIT_STRING_t *>(mem(sizeof(BIT_STRING_t)));
                e->lights->buf = static_cast<uint8_t *>(mem(2));
                e->lights->size = 2;
                // Nine bits: the second octet carries just one of them, so it is 0x00 or 0x80.
                e->lights->bits_unused = 7;
                e->lights->buf[0] = static_cast<uint8_t>(r(0, 255));
                e->lights->buf[1] = static_cast<uint8_t>(r(0, 1) << 7);
            }
            if (coin()) {
                e->pathPrediction = static_cast<PathPrediction *>(mem(sizeof(PathPrediction_t)));
                e->pathPrediction->radiusOfCurve = r(-32767, 32767);
                e->pathPrediction->confidence = r(0, 200);
            }
            if (coin()) {
                e->pathHistory = static_cast<PathHistory *>(mem(sizeof(PathHistory_t)));
                // An empty crumb list would break the size constraint, so a history that is
                // present gets at least one point.
                long n = r(1, 23);
                for (long i = 0; i < n; i++) {
                    auto *p = static_cast<PathHistoryPoint_t *>(mem(sizeof(PathHistoryPoint_t)));
                    // The draw covers the narrow 12-bit LL1, the 24-bit LL6 and the absolute
                    // LatLon form. LL2 to LL5, the vertical offset, the speed and the position
                    // confidence of a crumb are not produced here.
                    switch (r(0, 2)) {
                    case 0:
                        p->llvOffset.offsetLL.present = PositionOffsetLL_PR_position_LL1;
                        p->llvOffset.offsetLL.choice.position_LL1.lon = r(-2048, 2047);
                        p->llvOffset.offsetLL.choice.position_LL1.lat = r(-2048, 2047);
                        break;
                    case 1:
                        p->llvOffset.offsetLL.present = PositionOffsetLL_PR_position_LL6;
                        p->llvOffset.offsetLL.choice.position_LL6.lon = r(-8388608, 8388607);
                        p->llvOffset.offsetLL.choice.position_LL6.lat = r(-8388608, 8388607);
                        break;
                    default:
                        p->llvOffset.offsetLL.present = PositionOffsetLL_PR_position_LatLon;
                        p->llvOffset.offsetLL.choice.position_LatLon.lon = r(-1799999999, 1800000001);
                        p->llvOffset.offsetLL.choice.position_LatLon.lat = r(-900000000, 900000001);
                    }
                    p->timeOffset = r(1, 65535);
                    if (coin()) {
                        p->heading = static_cast<long *>(mem(sizeof(long)));
                        *p->heading = r(0, 240);
                    }
                    // The list stores the pointer itself, so from here on p belongs to the frame
                    // and is released with it.
                    ASN_SEQUENCE_ADD(&e->pathHistory->crumbData.list, p);
                }
            }
        }
        return mf;
    }

    void free_frame(MessageFrame_t *mf) { ossFreePDU(&world, MessageFrame_PDU, mf); }

    // Zero-initialised because TearDown runs even when SetUp stops before ossinit.
    OssGlobal world{};
};

TEST_F(Uper, EveryValidVectorDecodesAndEncodesAgainByteExact)
{
    auto vectors = valid_vectors();
    // Without a lower bound an empty directory would let the loop below pass with nothing tested.
    ASSERT_GE(vectors.size(), 20u);
    for (const auto &[name, bytes] : vectors) {
        SCOPED_TRACE(name);
        MessageFrame_t *mf = nullptr;
        ASSERT_EQ(decode(bytes, &mf), 0) << ossGetErrMsg(&world);
        Bytes again;
        // The room is well above the input length, so an encoding that comes out too long shows up
        // as a difference in the bytes and not as a lack of space.
        ASSERT_EQ(encode(mf, again, bytes.size() + 8192), 0) << ossGetErrMsg(&world);
        EXPECT_EQ(xcheck::hex(again.data(), again.size()), xcheck::hex(bytes.data(), bytes.size()));
        free_frame(mf);
    }
}

TEST_F(Uper, EveryRejectVectorOfNegativeListIsRefused)
{
    std::string table = read_text(vector_dir() / "NEGATIVE.md");
    // Matches table rows with the file name in backticks, then `MessageFrame`, uper and reject;
    // group 1 is the bare file name. A row with another type, rule or verdict is skipped and then
    // shows up as a mismatch between the two sets.
    std::regex row(R"(\|\s*`([^`]+\.bad\.hex)`\s*\|\s*`MessageFrame`\s*\|\s*uper\s*\|\s*reject\s*\|)");
    std::set<std::string> listed;
    for (std::sregex_iterator it(table.begin(), table.end(), row), end; it != end; ++it)
        listed.insert((*it)[1]);
    std::set<std::string> present;
    for (const auto &e : fs::directory_iterator(vector_dir()))
        if (e.path().filename().string().find(".bad.hex") != std::string::npos)
            present.insert(e.path().filename().string());
    // The comparison works both ways: a file without a row fails, and so does a row without a
    // file.
    ASSERT_EQ(listed, present) << "every bad vector is a reject vector of the list";
    for (const auto &n : listed) {
        SCOPED_TRACE(n);
        MessageFrame_t *mf = nullptr;
        // Any nonzero result will do, since the vectors are broken in different ways; the null
        // value and the nonempty text are required of each.
        EXPECT_NE(decode(read_hex(vector_dir() / n), &mf), 0);
        EXPECT_EQ(mf, nullptr);
        EXPECT_STRNE(ossGetErrMsg(&world), "");
    }
}

TEST_F(Uper, DecodeRefusesTrailingAndMissingBytesAndLeavesInputAlone)
{
    Bytes good = read_hex(vector_dir() / "bsm_edges_min.hex");
    struct Case {
        const char *what;
        Bytes bytes;
        int rc;
    };
    Bytes trailing = good;
    trailing.push_back(0);
    Bytes shortened(good.begin(), good.end() - 1);
    Bytes only_first(good.begin(), good.begin() + 1);
    // The added octet is zero, so it also proves that zero bytes after the value are not taken for
    // padding. Both shortened inputs must be told apart from malformed ones.
    for (const auto &c : {Case{"trailing zero octet", trailing, OSSUPER_E_TRAILING},
                          Case{"one octet short", shortened, OSSUPER_E_TRUNCATED},
                          Case{"first octet only", only_first, OSSUPER_E_TRUNCATED}}) {
        SCOPED_TRACE(c.what);
        int pdu = MessageFrame_PDU;
        OssBuf in{static_cast<long>(c.bytes.size()), const_cast<uint8_t *>(c.bytes.data())};
        void *v = nullptr;
        EXPECT_EQ(ossDecode(&world, &pdu, &in, &v), c.rc) << ossGetErrMsg(&world);
        EXPECT_EQ(v, nullptr);
        // A failed decode must not consume anything, so the caller can still use the same buffer
        // descriptor.
        EXPECT_EQ(in.length, static_cast<long>(c.bytes.size()));
    }
    // a good decode consumes the whole input
    int pdu = MessageFrame_PDU;
    OssBuf in{static_cast<long>(good.size()), good.data()};
    void *v = nullptr;
    ASSERT_EQ(ossDecode(&world, &pdu, &in, &v), 0);
    EXPECT_EQ(in.length, 0);
    // Consuming means both halves: length falls to 0 and value moves to one past the last octet.
    EXPECT_EQ(in.value, good.data() + good.size());
    ossFreePDU(&world, pdu, v);
}

TEST_F(Uper, EncodeChecksConstraintsAndRoom)
{
    std::mt19937 rng(7);
    struct Case {
        const char *what;
        // The lambdas capture nothing, so they convert to this plain function pointer.
        void (*spoil)(BasicSafetyMessage_t *);
    };
    // Each case puts one field one step outside its range, e.g. heading 28801 where random_bsm
    // draws up to 28800. The id case lowers only size; its buffer of eight octets stays in place
    // and is still freed with the frame.
    const Case cases[] = {
        {"heading 28801", [](BasicSafetyMessage_t *b) { b->heading = 28801; }},
        {"speed 8192", [](BasicSafetyMessage_t *b) { b->speed = 8192; }},
        {"acceleration 2002", [](BasicSafetyMessage_t *b) { b->accelSet.Long = 2002; }},
        {"msgCnt 128", [](BasicSafetyMessage_t *b) { b->msgCnt = 128; }},
        {"id of 7 octets", [](BasicSafetyMessage_t *b) { b->id.size = 7; }},
        {"latitude 900000002", [](BasicSafetyMessage_t *b) { b->pos.lat = 900000002; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new frame for each case, so the spoiled field is its only violation and the earlier
        // ones cannot cause the refusal.
        MessageFrame_t *mf = random_bsm(rng);
        c.spoil(&mf->choice.bsmFrame);
        Bytes out;
        EXPECT_EQ(encode(mf, out), OSSUPER_E_CONSTRAINT);
        EXPECT_NE(std::string(ossGetErrMsg(&world)).find("constraint"), std::string::npos);
        free_frame(mf);
    }

    // 24 crumbs: one over SIZE(1..23)
    MessageFrame_t *mf = random_bsm(rng);
    BasicSafetyMessage_t *b = &mf->choice.bsmFrame;
    // The random frame may lack the extension or the history, so both are added when missing
    // before the list is filled.
    if (!b->safetyExt)
        b->safetyExt = static_cast<VehicleSafetyExtensions *>(mem(sizeof(VehicleSafetyExtensions_t)));
    if (!b->safetyExt->pathHistory)
        b->safetyExt->pathHistory = static_cast<PathHistory *>(mem(sizeof(PathHistory_t)));
    auto &list = b->safetyExt->pathHistory->crumbData.list;
    // random_bsm gives at most 23 crumbs, so the loop adds at least one and the last crumb always
    // lands at index 23.
    while (list.count < 24) {
        auto *p = static_cast<PathHistoryPoint_t *>(mem(sizeof(PathHistoryPoint_t)));
        p->llvOffset.offsetLL.present = PositionOffsetLL_PR_position_LL1;
        p->timeOffset = 1;
        ASN_SEQUENCE_ADD(&list, p);
    }
    Bytes out;
    EXPECT_EQ(encode(mf, out), OSSUPER_E_CONSTRAINT);
    // The pointer is fetched first because the deletion, with 0 as its last argument, only unlinks
    // the crumb and leaves the freeing to the caller. Freeing a single part is possible because
    // this frame was built by hand; parts of a decoded value are not freed one by one.
    PathHistoryPoint_t *extra = list.array[23];
    asn_sequence_del(&list, 23, 0);
    ASN_STRUCT_FREE(asn_DEF_PathHistoryPoint, extra);
    // Success with 23 crumbs shows that the extra one was the only reason for the refusal, and
    // leaves in out the reference for the buffer checks below.
    ASSERT_EQ(encode(mf, out), 0) << ossGetErrMsg(&world);

    // too little room, then a buffer of the runtime's own
    Bytes small(out.size() - 1);
    // The buffer is one octet shorter than the known encoding, the smallest shortage there can be.
    OssBuf ob{static_cast<long>(small.size()), small.data()};
    EXPECT_EQ(ossEncode(&world, MessageFrame_PDU, mf, &ob), OSSUPER_E_SPACE);
    // A null value asks the runtime to allocate the buffer; it belongs to the caller until
    // ossFreeBuf.
    OssBuf own{0, nullptr};
    ASSERT_EQ(ossEncode(&world, MessageFrame_PDU, mf, &own), 0);
    EXPECT_EQ(Bytes(own.value, own.value + own.length), out);
    ossFreeBuf(&world, own.value);
    free_frame(mf);
}

TEST_F(Uper, MisuseIsRefusedWithAText)
{
    // A refused rule set must leave the earlier one in force, which the next line checks.
    EXPECT_EQ(ossSetEncodingRules(&world, 1), OSSUPER_E_RULES);
    EXPECT_EQ(ossGetEncodingRules(&world), OSS_PER_UNALIGNED);
    Bytes good = read_hex(vector_dir() / "bsm_edges_min.hex");
    int pdu = 2;
    OssBuf in{static_cast<long>(good.size()), good.data()};
    void *v = nullptr;
    EXPECT_EQ(ossDecode(&world, &pdu, &in, &v), OSSUPER_E_PDU);
    pdu = MessageFrame_PDU;
    // Any non-null pointer serves here, as it must be refused without being followed. The input
    // can be used again because the failed decode before left it unchanged.
    void *already = &pdu;
    EXPECT_EQ(ossDecode(&world, &pdu, &in, &already), OSSUPER_E_ARG);
    EXPECT_EQ(ossGetInitializedMemory(&world, 0), nullptr);

    // This context never went through ossinit. The arguments passed with it are no real frame, so
    // the context has to be checked before the value is read, and an error text must be available
    // even without one.
    OssGlobal none{};
    EXPECT_EQ(ossEncode(&none, MessageFrame_PDU, &pdu, &in), OSSUPER_E_INIT);
    EXPECT_STRNE(ossGetErrMsg(&none), "");
    ossterm(&none);
}

TEST_F(Uper, FlagsAreKeptAndPrintFillsTheBuffer)
{
    ASSERT_EQ(ossSetFlags(&world, ossGetFlags(&world) | 0x20002), 0);
    // The equality also requires that a new context starts without any other flag set, since the
    // old flags were merged in.
    EXPECT_EQ(ossGetFlags(&world), 0x20002u);
    EXPECT_EQ(ossSetDebugFlags(&world, ossGetDebugFlags(&world)), 0);

    MessageFrame_t *mf = nullptr;
    ASSERT_EQ(decode(read_hex(vector_dir() / "bsm_edges_min.hex"), &mf), 0);
    char text[6000];
    // On input the size of the buffer, on output the printed length without the NUL, which is why
    // it equals strlen below.
    long len = sizeof(text);
    ASSERT_EQ(ossPrintPDUToBuffer(&world, MessageFrame_PDU, mf, text, &len), 0);
    EXPECT_EQ(static_cast<size_t>(len), strlen(text));
    EXPECT_NE(std::string(text).find("msgCnt"), std::string::npos);
    free_frame(mf);

    // a text longer than the buffer is cut and reported
    mf = nullptr;
    ASSERT_EQ(decode(read_hex(vector_dir() / "bsm_path_history_23_points_all_optionals.hex"), &mf), 0);
    // The first print replaced len with its text length, so it is set again. The case relies on
    // this frame printing to more than the 6000 bytes of text; 5999 characters and the NUL must
    // remain.
    len = sizeof(text);
    EXPECT_EQ(ossPrintPDUToBuffer(&world, MessageFrame_PDU, mf, text, &len), OSSUPER_E_PRINT);
    EXPECT_EQ(len, static_cast<long>(sizeof(text) - 1));
    EXPECT_EQ(strlen(text), sizeof(text) - 1);
    free_frame(mf);
}

// What was decoded, encoded and freed once is handled again without the heap: the value's arena
// keeps its memory, and the encoder's blocks come from the context's scratch arena.
TEST_F(Uper, SteadyStateTakesNothingFromTheHeap)
{
    std::mt19937 rng(5);
    // Stays alive over all vectors, so the rounds cover the encoding of a hand-built value as well
    // as of decoded ones.
    MessageFrame_t *built = random_bsm(rng);
    for (const auto &[name, bytes] : valid_vectors()) {
        SCOPED_TRACE(name);
        Bytes again(bytes.size() + 8192);
        unsigned long before = 0;
        for (int round = 0; round < 3; round++) {
            // Round 0 may still grow the arenas for this vector. The count is taken after it, so
            // rounds 1 and 2 must add nothing.
            if (round == 1)
                before = uper_arena_heap_allocations();
            MessageFrame_t *mf = nullptr;
            ASSERT_EQ(decode(bytes, &mf), 0) << ossGetErrMsg(&world);
            OssBuf ob{static_cast<long>(again.size()), again.data()};
            ASSERT_EQ(ossEncode(&world, MessageFrame_PDU, mf, &ob), 0) << ossGetErrMsg(&world);
            free_frame(mf);
            // The first encode replaced length with the size of its result; without this reset the
            // second would be offered only that much room.
            ob = {static_cast<long>(again.size()), again.data()};
            ASSERT_EQ(ossEncode(&world, MessageFrame_PDU, built, &ob), 0) << ossGetErrMsg(&world);
        }
        EXPECT_EQ(uper_arena_heap_allocations(), before);
    }
    free_frame(built);
}

// Values decoded one after the other each keep their parts until freed; a block of
// ossGetInitializedMemory put into a decoded value is freed with it (LeakSanitizer watches).
TEST_F(Uper, DecodedValuesLiveSideBySideAndTakeTheirBlocksAlong)
{
    const Bytes a = read_hex(vector_dir() / "bsm_path_history_23_points_all_optionals.hex");
    const Bytes b = read_hex(vector_dir() / "map_intersection_full.hex");
    MessageFrame_t *ma = nullptr, *mb = nullptr, *mc = nullptr;
    ASSERT_EQ(decode(a, &ma), 0);
    ASSERT_EQ(decode(b, &mb), 0);
    // Freed while mb is still alive, so the next decode may reuse its memory. That mb then encodes
    // to b again shows that its parts were not overwritten.
    free_frame(ma);
    ASSERT_EQ(decode(a, &mc), 0);
    Bytes out;
    ASSERT_EQ(encode(mb, out), 0) << ossGetErrMsg(&world);
    EXPECT_EQ(out, b);
    ASSERT_EQ(encode(mc, out), 0) << ossGetErrMsg(&world);
    EXPECT_EQ(out, a);

    BasicSafetyMessage_t *bsm = &mc->choice.bsmFrame;
    // The vector must not carry an angle already; otherwise setting one would not add a member and
    // the inequality below would prove little.
    ASSERT_EQ(bsm->angle, nullptr);
    // The block has to come from the context that decoded mc, because it is released with that
    // value.
    bsm->angle = static_cast<long *>(mem(sizeof(long)));
    *bsm->angle = -126;
    ASSERT_EQ(encode(mc, out), 0) << ossGetErrMsg(&world);
    EXPECT_NE(out, a);
    free_frame(mc);
    free_frame(mb);
#ifdef UPER_TEST_ASAN
    // a decoded value used after its free is caught
    EXPECT_TRUE(__asan_address_is_poisoned(bsm));
#endif
}

// Both codecs must agree on every vector: bytes after a round trip, and the BSM fields.
TEST_F(Uper, ErlangAgreesOnEveryVector)
{
    auto vectors = valid_vectors();
    // Both lists grow together, so names[i] tells which vector request i belongs to, even where a
    // vector has two requests.
    std::vector<std::string> req, names;
    for (const auto &[name, bytes] : vectors) {
        req.push_back("rt " + xcheck::hex(bytes.data(), bytes.size()));
        names.push_back(name);
        // Only vectors whose name starts with bsm_ get a dump request, because bsm_dump refuses
        // any other kind of frame.
        if (name.rfind("bsm_", 0) == 0) {
            req.push_back("dump " + xcheck::hex(bytes.data(), bytes.size()));
            names.push_back(name);
        }
    }
    auto ans = xcheck::run(req);
    // The answers are matched to the requests by position, so a count that differs has to stop the
    // test before any indexing.
    ASSERT_EQ(ans.size(), req.size());
    for (size_t i = 0; i < req.size(); i++) {
        SCOPED_TRACE(names[i]);
        const Bytes &bytes = vectors[names[i]];
        if (req[i].rfind("rt ", 0) == 0) {
            EXPECT_EQ(ans[i], "ok " + xcheck::hex(bytes.data(), bytes.size()));
        } else {
            MessageFrame_t *mf = nullptr;
            ASSERT_EQ(decode(bytes, &mf), 0);
            EXPECT_EQ(ans[i], "ok " + dump(mf));
            free_frame(mf);
        }
    }
}

TEST_F(Uper, ErlangReadsWhatWeEncode)
{
    // The fixed seed makes the frames repeat from run to run with the same standard library.
    std::mt19937 rng(2026);
    std::vector<std::string> req, dumps, hexes;
    for (int i = 0; i < 150; i++) {
        MessageFrame_t *mf = random_bsm(rng);
        Bytes out;
        ASSERT_EQ(encode(mf, out), 0) << ossGetErrMsg(&world);
        hexes.push_back(xcheck::hex(out.data(), out.size()));
        dumps.push_back(dump(mf));
        // Two requests per frame, dump first: the answers for frame 3 are at 6 and 7. The loop
        // below depends on this order.
        req.push_back("dump " + hexes.back());
        req.push_back("rt " + hexes.back());
        free_frame(mf);
    }
    auto ans = xcheck::run(req);
    ASSERT_EQ(ans.size(), req.size());
    for (size_t i = 0; i < dumps.size(); i++) {
        EXPECT_EQ(ans[2 * i], "ok " + dumps[i]);
        EXPECT_EQ(ans[2 * i + 1], "ok " + hexes[i]);
    }
}

TEST_F(Uper, WeReadWhatErlangEncodes)
{
    auto ans = xcheck::run({"gen 300 11"});
    // The first number of the request is the count of lines expected back.
    ASSERT_EQ(ans.size(), 300u);
    for (const auto &line : ans) {
        // A line is the hex encoding, a space and the dump. The dump has spaces of its own, so the
        // line is split only at the first one.
        auto sp = line.find(' ');
        ASSERT_NE(sp, std::string::npos) << line;
        Bytes bytes = xcheck::unhex(line.substr(0, sp));
        MessageFrame_t *mf = nullptr;
        ASSERT_EQ(decode(bytes, &mf), 0) << ossGetErrMsg(&world) << " " << line;
        EXPECT_EQ(dump(mf), line.substr(sp + 1));
        Bytes again;
        ASSERT_EQ(encode(mf, again), 0) << ossGetErrMsg(&world);
        // Equal bytes, and not just equal fields, are required: both codecs must choose the same
        // encoding for a value.
        EXPECT_EQ(again, bytes);
        free_frame(mf);
    }
}

}  // namespace
