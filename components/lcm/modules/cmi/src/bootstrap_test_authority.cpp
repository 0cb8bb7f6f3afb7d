// Test data of the bootstrap test mode: the answers of a test SCMS authority (YD/T 3957, SM2; its
// certificates are valid 2024-2044), served only while "bootstrapTest"/"loadBundle" is set. Nothing
// here is a secret: no private key of the authority is carried.
#include "bootstrap_test_authority.h"

namespace kovra::lcm::bootstrap {

// Signed RaEeCertAck: request hash b0..b7, next download time 2024-01-01T01:00Z, signed by the
// authority's RA (its certificate names the role ra for the security management AID). The
// answers here are testpki::bootstrapAuthority()'s; kovra_bootstrap_cmi_test prints them anew
// when they differ.
const char* const kRaAck =
    "038102400380150187810001259e9d80b0b1b2b3b4b5b6b7259eab9040020e2b00023e0786c260008101028003008308"
    "9b373fffbbe737ee1081027261e737ee0001259e9d80860014010180020e2b8003890001808421820178b0407624f128"
    "cb03ab476c9cd9695e904b2a0ac601969ae33fcccb49f52684405d57ec69484a5d189048192bcc9e6b786489329d7db3"
    "0d77cc56925ec29b246dab3ce0c87b78520fed5a0db41d89130e29a94d96031bd91e6117b570c43a99d68003008308a7"
    "a0d0df74bef35d0881026361bef35d0001259e9d8086001401014081010180842183696e3f3b46babd6843c893f5d0e4"
    "285ee04e058caf98224286d60bec55ca03aa844031ff522777625c06813bbcdab3f259eec00db5ae47f41d55230a0bd7"
    "ae1f6364ead2fcd3d22061f64d0b09e7e8ec769bedf925f7305ab919e011fc00fba3922b84409c71cdae191b7f0ad38c"
    "745ca11dd4dad586bb7f0960025fbfde462de142746cc8d9369ef26a682bbed024a801a629ea790dcbb0f0f5b01ae1c1"
    "fe97b2454e9b";

// CompositeCrlSpdu holding one secured CRL of the authority's CRL signer, revoking nothing.
const char* const kCrlResponse =
    "03808201060184800001010381024003801c0100019b373fffbbe737ee259e9d804b36a3800080000000000101000002"
    "0e2c81010180030083089b373fffbbe737ee10810363726ce737ee0001259e9d80860014010180020e2c800700010101"
    "01000180842183dedcfdcedcb5c8128a005765f9c4408f2ad4147d045ab130c7fae9a972dbbf738440dbe543c56e1b6a"
    "e9aa88e0a4c983581704b9887d5ec9a143bb0a5b9955147e5e6979538c0387bda0bc6187d4f0e44697bfdc9228369f9c"
    "45ec6c47dcacf2b12b844066f2a43d114a8c120c9aa29826061e231aedc51fce82d92119e808ac363ba57368b5d42bed"
    "ac9b0a34c70176e8910044b506c6ed721ad500a7e9c6ae53bdd6d5";

}  // namespace kovra::lcm::bootstrap
