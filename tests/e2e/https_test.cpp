// The whole road over https: the installed client against nginx with a self-signed
// certificate for 127.0.0.1, made at run time. The client trusts it only when
// UPDATER_CA_FILE or --ca-file names it, and never follows a redirect from https to http.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/road_fixture.h"

namespace fs = std::filesystem;

namespace {

enum class Trust {
  kNothing,           // no certificate file given
  kEnvironment,       // UPDATER_CA_FILE names the server's certificate
  kOption,            // --ca-file names it
  kOtherCertificate,  // UPDATER_CA_FILE names a certificate the server does not have
  kMissingFile,       // UPDATER_CA_FILE names a file that does not exist
};

enum class Redirect {
  kNone,
  kToHttp,   // the product's update.info: 302 to a plain http server of the same folder
  kToHttps,  // the same, to a second https server with the same certificate
};

struct Case {
  const char* name;
  Trust trust;
  Redirect redirect;
  // Empty: the update goes through. Otherwise the client's message, and what its check
  // leaves in \Windows\Temp.
  const char* message;
  const char* temp;
  bool capitalScheme = false;  // the server given as HTTPS://
};

std::string PrintCase(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Https : public RoadTest, public ::testing::WithParamInterface<Case> {
 protected:
  // A self-signed certificate for the IP address 127.0.0.1 and its key, in the test's
  // temporary folder: "tls/NAME.pem" and "tls/NAME.key".
  void MakeCertificate(const std::string& name) {
    work.MakeFolder("tls");
    const ProgramRun run = RunProgram(
        "/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                             "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", Key(name), "-out", Certificate(name)});
    ASSERT_EQ(run.status, 0) << "openssl (scripts/install-deps installs it):\n" << run.output;
  }
  std::string Certificate(const std::string& name) { return work.Host("tls/" + name + ".pem").string(); }
  std::string Key(const std::string& name) { return work.Host("tls/" + name + ".key").string(); }
  NginxOptions Tls(std::string serverConfiguration = "") {
    return NginxOptions{Certificate("server"), Key("server"), std::move(serverConfiguration)};
  }
};

TEST_P(Https, TheClientTrustsOnlyTheNamedCertificateAndStaysOnHttps) {
  const Case& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(MakeCertificate("server"));
  if (c.trust == Trust::kOtherCertificate) {
    ASSERT_NO_FATAL_FAILURE(MakeCertificate("other"));
  }

  std::unique_ptr<NginxServer> target;
  if (c.redirect == Redirect::kToHttp) target = std::make_unique<NginxServer>(server.root());
  if (c.redirect == Redirect::kToHttps) target = std::make_unique<NginxServer>(server.root(), Tls());
  std::string redirect;
  if (target) {
    ASSERT_TRUE(target->running()) << target->problem();
    redirect = "location = /auto_update/Viewer/update.info {\n"
               "  return 302 " + target->url() + "/auto_update/Viewer/update.info;\n}\n";
  }
  NginxServer nginx(server.root(), Tls(redirect));
  ASSERT_TRUE(nginx.running()) << nginx.problem();
  ASSERT_EQ(nginx.url(), "https://" + nginx.address());

  std::vector<std::pair<std::string, std::string>> environment;
  std::vector<std::string> options;
  switch (c.trust) {
    case Trust::kNothing:
      break;
    case Trust::kEnvironment:
      environment.emplace_back("UPDATER_CA_FILE", Certificate("server"));
      break;
    case Trust::kOption:
      options = {"--ca-file", Certificate("server")};
      break;
    case Trust::kOtherCertificate:
      environment.emplace_back("UPDATER_CA_FILE", Certificate("other"));
      break;
    case Trust::kMissingFile:
      environment.emplace_back("UPDATER_CA_FILE", work.Host("tls/none.pem").string());
      break;
  }
  const std::string versionBefore = Product("version.info");
  const std::string serverSetting = c.capitalScheme ? "HTTPS://" + nginx.address() : nginx.url();
  const ProgramRun run = Client(serverSetting, "", environment, options);

  if (*c.message == '\0') {
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(Product(Exe()), Exe() + " of 2");
    EXPECT_EQ(Product("data/viewer.cfg"), "viewer.cfg of 2");
    EXPECT_EQ(Product("help/viewer.hlp"), "viewer.hlp of 2");
    EXPECT_NE(Product("version.info"), versionBefore);
  } else {
    EXPECT_NE(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    EXPECT_EQ(Product(Exe()), Exe() + " of 1");
    EXPECT_EQ(Product("data/viewer.cfg"), "viewer.cfg of 1");
    EXPECT_EQ(Product("version.info"), versionBefore);
    EXPECT_EQ(Temp(), c.temp);
  }
}

constexpr const char* kUnreachable = "Error, can not connect to Server.";
constexpr const char* kRefused = "Error, file on server not found.";

INSTANTIATE_TEST_SUITE_P(
    Cases, Https,
    ::testing::Values(Case{"CaFileSettingTrustsTheServer", Trust::kEnvironment, Redirect::kNone, "", ""},
                      Case{"CaFileOptionTrustsTheServer", Trust::kOption, Redirect::kNone, "", ""},
                      Case{"WithoutCaFileTheServerIsNotTrusted", Trust::kNothing, Redirect::kNone, kUnreachable, ""},
                      Case{"AnotherCertificateDoesNotTrustTheServer", Trust::kOtherCertificate, Redirect::kNone,
                           kUnreachable, ""},
                      Case{"AMissingCaFileIsAnError", Trust::kMissingFile, Redirect::kNone, kUnreachable, ""},
                      Case{"ARedirectToHttpIsRefused", Trust::kEnvironment, Redirect::kToHttp, kRefused, ""},
                      Case{"ARedirectToHttpIsRefusedWithTheOption", Trust::kOption, Redirect::kToHttp, kRefused, ""},
                      Case{"ARedirectToHttpIsRefusedWhateverTheSchemesCase", Trust::kEnvironment, Redirect::kToHttp,
                           kRefused, "", true},
                      Case{"ARedirectToHttpsIsFollowed", Trust::kOption, Redirect::kToHttps, "", ""}),
    PrintCase);

}  // namespace
