/*
 * Compares freshly constructed configuration objects with literal values, so that a changed
 * default fails here before it changes the behaviour of a program that leaves the field unset.
 * Each test reads one const object and shares nothing with the other.
 */
#include "cryptofunction/crypto_function_config.h"
#include "network/http_options.h"

#include <gtest/gtest.h>

TEST(Types, CryptoFunctionConfigDefaults)
{
    const kovra::CryptoFunctionConfig c;
    EXPECT_TRUE(c.signHSM.activate);
    EXPECT_EQ(c.signHSM.configPath, "etc");
    EXPECT_TRUE(c.verifyHWAccelerator.activate);
    EXPECT_TRUE(c.enableTraceLog);
    EXPECT_FALSE(c.affinity.enable);
    EXPECT_EQ(c.affinity.cpu_index, 0u);
    EXPECT_EQ(c.swThreads, 0u);
    EXPECT_EQ(c.dbPath, "data");
    EXPECT_EQ(c.pkCacheSize, 1000u);
    EXPECT_EQ(c.pkCacheTtl, 60u);
    // A reference into c, not a copy, so it is valid only while c lives.
    const auto& nxp = c.venderSpecific.nxp;
    EXPECT_TRUE(nxp.standalone);
    EXPECT_EQ(nxp.dispatcher.serverPath, "./bin/disp_server");
    EXPECT_EQ(nxp.dispatcher.threadA_algoType, 1u);
    EXPECT_EQ(nxp.dispatcher.threadB_algoType, 1u);
    EXPECT_EQ(nxp.dispatcher.threadA_maxCoreTime, 100u);
    EXPECT_EQ(nxp.dispatcher.threadB_maxCoreTime, 100u);
    EXPECT_EQ(nxp.dispatcher.ttlInCachePCAR, 60u);
    EXPECT_EQ(nxp.dispatcher.ttlInCachePCA, 3600u);
    EXPECT_EQ(nxp.dispatcher.cacheSizePCAR, 1000u);
    EXPECT_EQ(nxp.dispatcher.cacheSizePCA, 50u);
    const auto& at = c.venderSpecific.autotalks;
    EXPECT_TRUE(at.standalone);
    EXPECT_FALSE(at.secton.activate);
    // The interface has a default name although secton starts inactive.
    EXPECT_EQ(at.secton.remoteInterface, "eth1");
    EXPECT_EQ(at.verifyParams.aggregateSize, 8u);
    EXPECT_EQ(at.verifyParams.waitInterval, 1000u);
    EXPECT_EQ(at.verifyParams.waitType, "FOREVER");
    EXPECT_EQ(at.verifyParams.waitUsec, 100000u);
    EXPECT_TRUE(at.verifyParams.verifySignature);
}

TEST(Types, HttpOptionsDefaults)
{
    const kovra::network::HttpOptions h;
    // These defaults belong together: the server check is on and has a CA path, while the client
    // check is off and its certificate and key paths are empty.
    EXPECT_TRUE(h.tls.verifyServer);
    EXPECT_EQ(h.tls.caCertPath, "root.tls");
    EXPECT_FALSE(h.tls.verifyClient);
    EXPECT_TRUE(h.tls.clientCertPath.empty());
    EXPECT_TRUE(h.tls.clientPrivateKeyPath.empty());
    EXPECT_EQ(h.timeOut, 0u);
    EXPECT_FALSE(h.activateCurlLog);
}
