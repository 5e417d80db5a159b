// A started document on a temporary device, with a loopback update server.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "platform/text.h"
#include "tests/engine/fake_ui.h"
#include "tests/support/temp_device.h"
#include "tests/support/test_http_server.h"
#include "updater/engine/updater_doc.h"

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t.MakeFolder("Windows/Temp");
    t.MakeFolder("Program Files/Updater");
    t.MakeFolder("Program Files/Viewer");
    MakeDocument(options);
  }

  // No pauses, and a passing failure tried again at once: the tests wait on events, not
  // on a backoff.
  static engine::DocumentOptions TestOptions() {
    engine::DocumentOptions options;
    options.timing = {0, 0, 0, 0};
    options.tuning.retry.firstDelay = std::chrono::milliseconds(1);
    options.tuning.retry.longestDelay = std::chrono::milliseconds(5);
    options.tuning.jitter = [] { return 0.0; };
    return options;
  }
  // A started document of the run with these options, in place of the one before.
  void MakeDocument(engine::DocumentOptions with = TestOptions()) {
    doc.reset();
    doc = std::make_unique<CUpdaterDoc>(t.device(), strings, ui, u"-app=Viewer -path=\\Program Files\\Viewer",
                                        std::move(with));
    ASSERT_TRUE(doc->OnNewDocument());
  }

  // Serves a product file under /auto_update/<product>/<name>.
  void Serve(const std::string& product, const std::string& name, std::string body) {
    server.SetFile("/auto_update/" + product + "/" + name, std::move(body));
  }
  void ServeAs(const std::string& product, const std::string& name, TestHttpServer::Response response) {
    server.Set("/auto_update/" + product + "/" + name, std::move(response));
  }

  std::string Error() const { return platform::Narrow(doc->m_strError); }

  TestHttpServer server;
  TempDevice t;
  StringTable strings{server.address()};
  FakeUi ui;
  // What SetUp makes the document with; a test sets it before SetUp.
  engine::DocumentOptions options = TestOptions();
  std::unique_ptr<CUpdaterDoc> doc;
};
