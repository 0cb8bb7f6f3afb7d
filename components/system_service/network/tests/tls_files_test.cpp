/*
 * Checks that resolveTlsFiles puts relative TLS file names under a given directory, keeps absolute
 * ones, and passes the other options through.
 */
#include "network/tls_files.h"

#include <gtest/gtest.h>

using namespace kovra::network;

TEST(ResolveTlsFiles, RelativeNamesGoUnderTheConfiguredDirectory)
{
    HttpOptions o;
    o.tls.clientCertPath = "certs/../client.pem";
    o.tls.clientPrivateKeyPath = "/etc/v2x/client.key";
    o.timeOut = 30;
    const HttpOptions r = resolveTlsFiles(o, "/var/lib/v2x/lcm");
    EXPECT_EQ(r.tls.caCertPath, "/var/lib/v2x/lcm/root.tls");
    EXPECT_EQ(r.tls.clientCertPath, "/var/lib/v2x/lcm/client.pem");
    EXPECT_EQ(r.tls.clientPrivateKeyPath, "/etc/v2x/client.key");
    EXPECT_EQ(r.timeOut, 30u);
    EXPECT_EQ(r.tls.verifyServer, o.tls.verifyServer);

    // An empty path stays empty instead of turning into the directory itself, and a relative
    // directory gives a relative result.
    HttpOptions empty;
    empty.tls.caCertPath.clear();
    EXPECT_EQ(resolveTlsFiles(empty, "/base").tls.caCertPath, "");
    EXPECT_EQ(resolveTlsFiles(HttpOptions{}, "lcm").tls.caCertPath, "lcm/root.tls");
}
