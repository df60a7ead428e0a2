#include "publish/MqttConfig.h"

#include <gtest/gtest.h>

namespace kinetra {
namespace {

MqttConfig parse(const std::string& text, std::vector<std::string>& errors) {
    return ParseMqttConfigText(text, "logger.toml", "press-line-3", "/var/lib/kinetra-logger", errors);
}

TEST(MqttConfig, TheIssuesExampleReadsWhole) {
    std::vector<std::string> errors;
    const MqttConfig c = parse(R"([logger]
name = "press-line-3"

[mqtt]
url = "mqtts://broker.plant.local:8883"
client_id = "kinetra-press-line-3"
topic_prefix = "plant"
username = "press3"
password_file = "/etc/kinetra/mqtt.pass"
ca_file = "/etc/ssl/certs/plant-ca.pem"
payload = "influx"
batch_ms = 250
summary_s = 10
spool_dir = "/srv/spool"
spool_max_mb = 64
zone_mm_s = [0.71, 1.8, 4.5]
zone_hold = 5
reconnect_max_s = 60
)",
                               errors);
    ASSERT_TRUE(errors.empty()) << errors.front();
    EXPECT_TRUE(c.enabled);
    EXPECT_EQ(c.publisher.url, "mqtts://broker.plant.local:8883");
    EXPECT_EQ(c.publisher.logger, "press-line-3");
    EXPECT_EQ(c.publisher.topicPrefix, "plant");
    EXPECT_EQ(c.publisher.username, "press3");
    EXPECT_EQ(c.passwordFile, "/etc/kinetra/mqtt.pass");
    EXPECT_EQ(c.publisher.caFile, "/etc/ssl/certs/plant-ca.pem");
    EXPECT_EQ(c.sink.payload, PayloadFormat::Influx);
    EXPECT_EQ(c.sink.batch.count(), 250);
    EXPECT_EQ(c.sink.summary.count(), 10000);
    EXPECT_EQ(c.publisher.spoolDir, "/srv/spool");
    EXPECT_EQ(c.publisher.spoolMaxBytes, 64u << 20);
    EXPECT_EQ(c.sink.zones.mmPerS[0], 0.71);
    EXPECT_EQ(c.sink.zoneHold, 5);
    EXPECT_EQ(c.publisher.reconnectMax.count(), 60000);
    EXPECT_EQ(DescribeMqttConfig(c).find("mqtt.pass"), std::string::npos);
}

TEST(MqttConfig, DefaultsFollowTheLoggerAndNoSectionMeansOff) {
    std::vector<std::string> errors;
    const MqttConfig c = parse("[mqtt]\nurl = \"mqtt://localhost\"\n", errors);
    ASSERT_TRUE(errors.empty());
    EXPECT_EQ(c.publisher.clientId, "kinetra-press-line-3");
    EXPECT_EQ(c.publisher.spoolDir, "/var/lib/kinetra-logger/spool");
    EXPECT_EQ(c.publisher.topicPrefix, "kinetra");
    EXPECT_EQ(c.sink.payload, PayloadFormat::Json);
    EXPECT_EQ(c.sink.batch.count(), 100);
    EXPECT_EQ(c.publisher.spoolMaxBytes, 512u << 20);
    EXPECT_FALSE(parse("[logger]\nname = \"x\"\n", errors).enabled);
    EXPECT_TRUE(errors.empty());
}

TEST(MqttConfig, EveryErrorNamesItsLineAndKey) {
    struct Case {
        const char* body;
        const char* error;
    };
    const Case cases[] = {
        {"url = \"http://broker\"", "logger.toml:2: mqtt.url: \"http://broker\" is no mqtt://"},
        {"url = \"mqtt://user:secret@broker\"",
         "logger.toml:2: mqtt.url: no user or password in the address"},
        {"url = \"mqtt://b\"\npayload = \"xml\"",
         "logger.toml:3: mqtt.payload: \"xml\" is neither json nor influx"},
        {"url = \"mqtt://b\"\nbatch_ms = -1",
         "logger.toml:3: mqtt.batch_ms: -1 is out of range (0 to 60000)"},
        {"url = \"mqtt://b\"\nsummary_s = 1.5", "logger.toml:3: mqtt.summary_s: must be a whole number"},
        {"url = \"mqtt://b\"\npassword_file = \"/p\"", "logger.toml:3: mqtt.password_file: needs a username"},
        {"url = \"mqtt://b\"\nca_file = \"/ca.pem\"", "logger.toml:3: mqtt.ca_file: is only for mqtts://"},
        {"url = \"mqtt://b\"\ntopic_prefix = \"a/#\"", "logger.toml:3: mqtt.topic_prefix: must not"},
        {"url = \"mqtt://b\"\nzone_mm_s = [2.8, 1.4, 4.5]",
         "logger.toml:3: mqtt.zone_mm_s: must be three rising"},
        {"url = \"mqtt://b\"\nspool_max = 5", "logger.toml:3: mqtt.spool_max: unknown key"},
        {"client_id = \"x\"", "logger.toml:1: mqtt.url: missing"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> errors;
        parse(std::string("[mqtt]\n") + c.body + "\n", errors);
        ASSERT_EQ(errors.size(), 1u) << c.body;
        EXPECT_EQ(errors[0].rfind(c.error, 0), 0u) << errors[0];
        EXPECT_EQ(errors[0].find("secret"), std::string::npos);
    }
}

} // namespace
} // namespace kinetra
