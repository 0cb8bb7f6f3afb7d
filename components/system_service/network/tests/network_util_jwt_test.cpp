// Tokens and certificates come from scms_pki.py (PyJWT and the openssl command line).

#include "network/network_util_jwt.h"

#include <gtest/gtest.h>

#include "engine_test_support.h"
#include "fake_scms_pki.hpp"
#include "quern/string_util.h"

using namespace kovra::network;
using v2x_fake::ScmsPki;

namespace {

// Fetches certificates and tokens by name from the shared ScmsPki. The crypto facade is set up
// once for the suite, since the chain and signature checks get it from getCrypto().
class Jwt : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kovra::cryptoInit(kovra::test::swConfig()); }

    static std::string pem(const std::string& name) { return ScmsPki::get().file(name + ".pem"); }
    // A root as the listener builds it: the DER in base64 on one line, armoured.
    static std::string oneLinePem(const std::string& derName)
    {
        return attachPemCertLabel(kovra::base64EncStr(ScmsPki::get().file(derName + ".der")));
    }
    static std::string token(const std::string& name) { return ScmsPki::get().file(name + ".jwt"); }
};

TEST_F(Jwt, PemArmour)
{
    EXPECT_EQ(attachPemCertLabel("TUlJQg=="), "-----BEGIN CERTIFICATE-----\nTUlJQg==\n-----END CERTIFICATE-----\n");
    const std::string armoured = attachPemCertLabel("TUlJQg==");
    // Text that already has the header line comes back unchanged, so armouring twice equals
    // armouring once.
    EXPECT_EQ(attachPemCertLabel(armoured), armoured);
    EXPECT_EQ(attachPemCertLabel("x\n" + armoured), "x\n" + armoured);
    // carriage-return line ends do not hold the header line: wrapped a second time
    const std::string crlf = "-----BEGIN CERTIFICATE-----\r\nTUlJQg==\r\n-----END CERTIFICATE-----\r\n";
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(attachPemCertLabel(crlf).rfind("-----BEGIN CERTIFICATE-----\n-----BEGIN CERTIFICATE-----\r\n", 0), 0u);
}

TEST_F(Jwt, PemChainsLinkUpToASelfSignedRoot)
{
    // With no certificate there is no link that could fail. verifyJwt does not get here with an
    // empty chain, as it appends the root first.
    EXPECT_TRUE(verifyPemChain({}, false));
    EXPECT_TRUE(verifyPemChain({pem("root")}, false));
    EXPECT_TRUE(verifyPemChain({oneLinePem("root")}, false));  // one long base64 line reads too
    EXPECT_TRUE(verifyPemChain({pem("signer"), pem("inter"), pem("root")}, false));
    EXPECT_TRUE(verifyPemChain({oneLinePem("root2")}, false));
    // Alone, root2 is checked against itself and passes; with root behind it, root is taken as its
    // issuer and the link fails.
    EXPECT_FALSE(verifyPemChain({oneLinePem("root2"), pem("root")}, false));
    EXPECT_FALSE(verifyPemChain({pem("signer"), pem("root")}, false));             // a link left out
    EXPECT_FALSE(verifyPemChain({pem("signer"), pem("inter"), pem("foreign_root")}, false));
    EXPECT_FALSE(verifyPemChain({pem("inter")}, false));                            // not self-signed
    EXPECT_FALSE(verifyPemChain({"garbage"}, false));
    // skip is answered before any certificate is read, so even text that is no certificate passes.
    EXPECT_TRUE(verifyPemChain({"garbage"}, true));
}

TEST_F(Jwt, DecodingSplitsBase64UrlParts)
{
    // {"a":1} . bytes fb ff (URL-safe "-_") . 3 bytes, no padding anywhere
    const auto d = decodeJwt("eyJhIjoxfQ.-_8.AAEC");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->header, "{\"a\":1}");
    // "-_8" is read as "+/8", the values 62, 63 and 60. Their 18 bits give fb and ff, with two
    // bits left over.
    EXPECT_EQ(d->payload, (std::vector<std::uint8_t>{0xfb, 0xff}));
    EXPECT_EQ(d->signature, (std::vector<std::uint8_t>{0, 1, 2}));
    // Padding is accepted as well, and the text after the third part is not read.
    const auto padded = decodeJwt("eyJhIjoxfQ==.-_8=.AAEC.more.parts");
    ASSERT_TRUE(padded);
    EXPECT_EQ(padded->header, "{\"a\":1}");
    EXPECT_EQ(padded->signature.size(), 3u);
    // Three parts are required, though they may be empty: this token has two and the empty text
    // counts as one, while ".." has three empty ones.
    EXPECT_FALSE(decodeJwt("eyJhIjoxfQ.-_8"));
    EXPECT_FALSE(decodeJwt(""));
    const auto empty = decodeJwt("..");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->payload.empty());

    const auto good = decodeJwt(token("ctl_good"));
    ASSERT_TRUE(good);
    // The payload comes back byte for byte as it was before encoding.
    EXPECT_EQ(std::string(good->payload.begin(), good->payload.end()), ScmsPki::get().file("ctl_payload.bin"));
    EXPECT_EQ(good->signature.size(), 64u);
}

TEST_F(Jwt, TokensVerifyAgainstTheirRootOnly)
{
    struct Case {
        const char* token;
        const char* root;
        bool skip;
        bool valid;
    };
    // The chain is read from x5c before skip is looked at, so ctl_bad_x5c fails with skip as well.
    // ctl_foreign passes with it because its signature is checked with its own first certificate
    // and not with the root given.
    const Case cases[] = {
        {"ctl_good", "root", false, true},
        {"ctl_tampered", "root", false, false},
        {"ctl_foreign", "root", false, false},           // its chain ends at another root
        {"ctl_good", "foreign_root", false, false},
        {"ctl_good", "root2", false, false},
        {"ctl_root2", "root2", false, true},
        {"ctl_root2", "root", false, false},
        {"ctl_root_signed", "root", false, true},        // empty x5c: the root signs itself
        {"ctl_root_signed", "foreign_root", false, false},
        {"ctl_bad_x5c", "root", false, false},           // a number in x5c
        {"ctl_no_x5c", "root", false, false},
        // skip leaves out the links, never the signature
        {"ctl_foreign", "root", true, true},
        {"ctl_tampered", "root", true, false},
        {"ctl_bad_x5c", "root", true, false},
    };
    // Each case runs with the root in both forms, one long base64 line and the PEM file, since the
    // answer must not depend on how the root is wrapped.
    for (const Case& c : cases) {
        EXPECT_EQ(verifyJwt(token(c.token), oneLinePem(c.root), c.skip), c.valid) << c.token << " / " << c.root;
        EXPECT_EQ(verifyJwt(token(c.token), pem(c.root), c.skip), c.valid) << c.token << " / " << c.root << " (PEM)";
    }
}

TEST_F(Jwt, MalformedTokensAreRefusedWithoutRaising)
{
    // The longer bad tokens are made from this valid one, so that each fails for the part that was
    // changed.
    const std::string good = token("ctl_good");
    const std::string root = oneLinePem("root");
    const auto firstDot = good.find('.');
    const auto lastDot = good.rfind('.');
    // body begins with the first dot and sig with the last one, so another header can be put
    // straight in front of them.
    const std::string body = good.substr(firstDot, lastDot - firstDot);
    const std::string sig = good.substr(lastDot);
    // The rows fail at different steps: the first three lack parts and end in decodeJwt, the next
    // three end at the header or its x5c member, and the last one has a signature part that is one
    // character too long.
    const std::vector<std::string> bad = {
        "",
        "a.b",
        good.substr(0, lastDot),                                             // no signature part
        "bm90IGpzb24" + body + sig,                                         // header "not json"
        "eyJ4NWMiOnt9fQ" + body + sig,                                      // {"x5c":{}}
        "eyJ4NWMiOlsiYSJdfSB4" + body + sig,                                // text after the JSON value
        good + "x",                                                         // signature changed
    };
    // Only the first 40 characters go into the failure message, as whole tokens are long.
    for (const std::string& t : bad)
        EXPECT_FALSE(verifyJwt(t, root, false)) << t.substr(0, 40);
    // The root is appended as it was given, so an empty one becomes the end of the chain and the
    // last link fails.
    EXPECT_FALSE(verifyJwt(good, "", false));
}

}  // namespace
