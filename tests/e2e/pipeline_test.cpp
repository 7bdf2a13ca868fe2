// The built program against the emulator process, on the bundled demo topology: switch,
// refusal of a second switch, revert, dry runs, partial failure and recovery.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "demo_fixture.hpp"

namespace fs = std::filesystem;
using dm::test::DemoRun;
using dm::test::facts;
using dm::test::Json;
using dm::test::slurp;

namespace {

const std::string kSpokes = "00000000-0000-0000-0000-0000000000a1";
const std::string kHub = "00000000-0000-0000-0000-0000000000b2";

TEST_F(DemoRun, SwitchRefuseAgainAndRevertToTheInitialTopology) {
    emulator_->admin("DELETE", "/admin/counters");
    auto r = tool();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // Token, ARM, Resource Graph and controller share the emulator's host and port: one
    // connection for the whole run (admin requests are not counted).
    const Json counters = emulator_->admin("GET", "/admin/counters");
    EXPECT_EQ(counters["tls_connections"], 1) << counters.dump();
    EXPECT_GT(counters["controller"].get<int>(), 0);

    const auto switched = facts(emulator_->state());
    EXPECT_EQ(switched.at("subnet spoke-app/app"), "rt-app-staged");
    EXPECT_EQ(switched.at("subnet spoke-app/data"), "spoke-app-main-1");
    EXPECT_EQ(switched.at("subnet spoke-app/tlvx-spoke-gw-subnet"), "spoke-app-tlvx-rt");
    EXPECT_EQ(switched.at("subnet spoke-web/batch"), "spoke-web-main-1");
    EXPECT_EQ(switched.at("subnet spoke-web/jobs"), "spoke-web-main-2");
    EXPECT_EQ(switched.count("peering spoke-app/spoke-app-to-hub"), 0u);
    EXPECT_EQ(switched.count("peering hub-vnet/hub-to-spoke-db"), 0u);
    EXPECT_EQ(switched.count("hubconn spoke-web-conn"), 0u);
    EXPECT_EQ(switched.count("lock spoke-app-no-delete"), 0u);
    EXPECT_EQ(switched.at("attachment azu-use-0a0afa00-gw"), "azu-use-transit-gw");
    EXPECT_EQ(switched.at("attachment spoke-db-gw"), "azu-use-transit-gw");
    EXPECT_EQ(switched.at("domain prod"), R"(["spoke-db-gw"])");
    EXPECT_EQ(switched.at("adv azu-use-0a0afa00-gw"), R"(["10.10.0.0/16","10.10.250.0/26"])");
    ASSERT_TRUE(fs::exists(revertJson("spokes-east")));
    ASSERT_TRUE(fs::exists(revertJson("hub-central")));
    const Json record = Json::parse(slurp(revertJson("spokes-east")));
    EXPECT_EQ(record["peerings"][kSpokes + ":spoke-app"].size(), 1u);
    EXPECT_EQ(record["gw_adv_cidr"]["azu-use-0a0afa00-gw"], Json::array({"10.10.0.0/16"}));
    EXPECT_NE(slurp(work_ / "output/spokes-east/spoke-app.tf").find("switch_traffic = true"),
              std::string::npos);
    // Accounts in list order.
    EXPECT_LT(r.out.find(kSpokes), r.out.find(kHub));

    emulator_->clearWriteLog();
    r = tool();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("**Alert** revert.json found for account " + kSpokes +
                         ". Please revert first (switch_traffic --revert) before rerunning "
                         "switch_traffic for this account."),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(emulator_->writeLog().empty());

    emulator_->admin("DELETE", "/admin/counters");
    r = tool({"--revert"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(emulator_->admin("GET", "/admin/counters")["tls_connections"], 1);
    EXPECT_EQ(facts(emulator_->state(), false), facts(initial_, false));
    EXPECT_FALSE(fs::exists(revertJson("spokes-east")));
    EXPECT_FALSE(fs::exists(revertJson("hub-central")));
    EXPECT_EQ(slurp(work_ / "output/spokes-east/spoke-app.tf"),
              slurp(fs::path(DM_SOURCE_DIR) / "examples/demo/terraform/spokes-east/spoke-app.tf"));
}

TEST_F(DemoRun, DryRunsChangeNothingInEitherMode) {
    auto r = tool({"--dry_run"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(emulator_->writeLog().empty()) << emulator_->writeLog().dump(1);
    EXPECT_FALSE(fs::exists(revertJson("spokes-east")));
    EXPECT_NE(r.out.find("- Attach azu-use-0a0afa00-gw to azu-use-transit-gw"), std::string::npos);

    ASSERT_EQ(tool().exitCode, 0);
    emulator_->clearWriteLog();
    const auto before = facts(emulator_->state());
    r = tool({"--revert", "--dry_run"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(emulator_->writeLog().empty()) << emulator_->writeLog().dump(1);
    EXPECT_EQ(facts(emulator_->state()), before);
    EXPECT_TRUE(fs::exists(revertJson("spokes-east")));
}

TEST_F(DemoRun, AccountWithoutMatchingVnetsStillStoresAnEmptyRecord) {
    std::string yaml = slurp(fs::path(DM_SOURCE_DIR) / "examples/demo/discovery.yaml.in");
    yaml = std::regex_replace(yaml, std::regex("vnet_name: spoke-ops"),
                              "vnet_name: zz-no-such-vnet\n        tlvx_cidr: ''\n"
                              "      - vnet_name: no-such-vnet");
    writeYaml(yaml);
    auto r = tool();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const Json record = Json::parse(slurp(revertJson("hub-central")));
    EXPECT_EQ(
        record.dump(),
        R"({"vnetid-tf-size":{},"gw_adv_cidr":{},"peering_prop":{},"peerings":{},"vhc_list":{}})");

    // The names that matched nothing are reported in YAML order; an account whose VNets all
    // exist keeps its summary line as it was.
    auto notFound = [&](const std::string& alias) {
        return Json::parse(slurp(work_ / "output" / alias / "switch-traffic-report.json"))
            .at("vnets_not_found");
    };
    EXPECT_EQ(notFound("hub-central"), Json::array({"zz-no-such-vnet", "no-such-vnet"}));
    EXPECT_EQ(notFound("spokes-east"), Json::array());
    for (const std::string& line :
         {"**Alert** VNet(s) of the YAML not found in subscription " + kHub +
              ": zz-no-such-vnet, no-such-vnet\n",
          "  account " + kHub + ": completed; 0 VNet(s) switched, 0 skipped, 0 failed; " +
              "0 error line(s); 2 not found in Azure (zz-no-such-vnet, no-such-vnet)\n",
          "  account " + kSpokes + ": completed; 3 VNet(s) switched, 0 skipped, 0 failed; " +
              "0 error line(s)\n",
          "    revert record: " + revertJson("spokes-east").string() + "\n"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    }
    EXPECT_EQ(r.out.find("not found in subscription " + kSpokes), std::string::npos);
}

TEST_F(DemoRun, FailureMidRunKeepsAPartialRecordThatARevertUndoes) {
    // The second attach (spoke-web) is refused: spoke-app is switched by then, its peerings gone.
    emulator_->admin("POST", "/admin/faults",
                     {{"action", "attach_spoke_to_transit_gateway"},
                      {"after", 1},
                      {"count", 1},
                      {"status", 200},
                      {"message", "attachment quota reached"}});
    auto r = tool();
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.out.find("is partly switched"), std::string::npos) << r.out;
    ASSERT_TRUE(fs::exists(revertJson("spokes-east")));
    const Json record = Json::parse(slurp(revertJson("spokes-east")));
    EXPECT_EQ(record["peerings"][kSpokes + ":spoke-app"].size(), 1u);
    EXPECT_FALSE(fs::exists(revertJson("hub-central")));  // never reached

    r = tool({"--revert"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(facts(emulator_->state(), false), facts(initial_, false));
    EXPECT_FALSE(fs::exists(revertJson("spokes-east")));
}

TEST_F(DemoRun, NamesFromAzureThatCouldForgeALineOrAListAreRefusedBeforeAnyChange) {
    // A subnet whose name would start a line of its own, a staged table whose name would add
    // a second table to the controller's list.
    Json topology = Json::parse(slurp(dm::test::demoSource() / "topology.json"));
    Json& group = topology["subscriptions"][0]["resourceGroups"][0];
    group["virtualNetworks"][0]["subnets"][1]["name"] = "data\n**Error** FAKE\x1b[2J";
    group["routeTables"][1]["name"] = "rt-app,rt-web";
    emulator_->admin("POST", "/admin/topology", topology);
    emulator_->clearWriteLog();

    auto r = tool();
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.out.find("a route table, \",\"): subnet \"data\\n**Error** FAKE\\x1b[2J\", "
                         "route table \"rt-app,rt-web:rg-spokes\"\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("\n**Error** FAKE"), std::string::npos);
    EXPECT_EQ(r.out.find("partly switched"), std::string::npos);
    EXPECT_EQ(emulator_->writeLog(), Json::array());
}

TEST_F(DemoRun, SecretsThatAnErrorBodyEchoesAreMaskedOnTheConsoleAndInTheLog) {
    // ARM refuses the VNet list with a message that echoes the run's secrets in several forms.
    const std::string echo =
        "client_secret=demo%2Dazure%2dsecret&password=demo-controller-password "
        "Authorization: Basic YWRtaW46ZGVtby1jb250cm9sbGVyLXBhc3N3b3Jk";
    emulator_->admin("POST", "/admin/faults",
                     {{"method", "GET"},
                      {"path", "/virtualNetworks$"},
                      {"status", 400},
                      {"code", "EchoedRequest"},
                      {"message", echo}});
    auto r = tool();
    EXPECT_EQ(r.exitCode, 1) << r.out;
    const std::string masked = "client_secret=***&password=*** Authorization: Basic YWRtaW46***";
    const std::string log = slurp(work_ / "logs/dm.arm.switch_traffic.log");
    EXPECT_NE(r.out.find(masked), std::string::npos) << r.out;
    EXPECT_NE(log.find(masked), std::string::npos) << log;
    for (const std::string& text : {r.out, log}) {
        for (const char* secret : {"demo-azure-secret", "demo%2", "demo-controller-password",
                                   "ZGVtby1jb250cm9sbGVyLXBhc3N3b3Jk"}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << secret;
        }
    }
}

}  // namespace

namespace {

TEST_F(DemoRun, DebugLowersTheConsoleToDebugAndTheFileKeepsDebugLines) {
    const std::string debugLine = "  local subscription id: " + kSpokes;
    auto r = tool({"--dry_run"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.out.find(debugLine), std::string::npos);
    // The file handler keeps the level the document gives it (DEBUG by default).
    EXPECT_NE(slurp(work_ / "logs/dm.arm.switch_traffic.log").find(debugLine), std::string::npos);

    r = tool({"--dry_run", "--debug"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find(debugLine), std::string::npos);
    // No secret reaches the console, even at debug level.
    EXPECT_EQ(r.out.find("demo-controller-password"), std::string::npos);
    EXPECT_EQ(r.out.find("demo-azure-secret"), std::string::npos);
}

}  // namespace
