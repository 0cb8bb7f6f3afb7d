#include "pubsub.h"

#include <gtest/gtest.h>

#include <cstring>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace {

TEST(PubSub, SubscriberGetsOnlyItsTopics)
{
    char tmpl[] = "/tmp/pubsub_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    void *pub = nullptr, *sub = nullptr;
    ASSERT_EQ(create_publisher(&pub, tmpl, "ipc:qv2x_radio_measurements"), 0);
    ASSERT_EQ(create_subscriber(&sub, tmpl, "ipc:qv2x_radio_measurements"), 0);
    int fd = -1, len = 4;
    ASSERT_EQ(pubsub_getopt(sub, 0, PUBSUB_OPT_SOCKET, &fd, &len), 0);
    ASSERT_GE(fd, 0);
    pubsub_topic_opt t{4, {}, 1};
    ASSERT_EQ(pubsub_setopt(sub, 0, &t, sizeof t), 0);
    t.len = 9;
    EXPECT_EQ(pubsub_setopt(sub, 0, &t, sizeof t), -1);

    unsigned char m1[8] = {1, 0, 0, 0}, m2[8] = {2, 0, 0, 0};
    float cbr = 42.5f;
    memcpy(m1 + 4, &cbr, 4);
    unsigned char got[PUBSUB_MAX_MSG];
    int n = 0;
    // the subscriber connects in the background: publish until a message gets through
    for (int i = 0; i < 400 && n <= 0; i++) {
        pubsub_send(pub, m2, sizeof m2);
        pubsub_send(pub, m1, sizeof m1);
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5) == 1) {
            len = sizeof got;
            n = pubsub_recv(sub, got, &len, 0);
        }
    }
    ASSERT_EQ(n, 8);
    EXPECT_EQ(got[0], 1); // topic 2 is never delivered
    float back;
    memcpy(&back, got + 4, 4);
    EXPECT_EQ(back, cbr);

    void *bad = nullptr;
    EXPECT_EQ(create_subscriber(&bad, tmpl, "tcp:x"), -1);
    EXPECT_EQ(create_subscriber(&bad, tmpl, "ipc:../x"), -1);
    pubsub_close(sub);
    pubsub_close(pub);
    unlink((std::string(tmpl) + "/qv2x_radio_measurements").c_str());
    rmdir(tmpl);
}

} // namespace
