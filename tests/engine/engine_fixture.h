// A started document on a temporary device, with a loopback update server.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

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
    doc = std::make_unique<CUpdaterDoc>(t.device(), strings, ui, u"-app=Viewer -path=\\Program Files\\Viewer");
    ASSERT_TRUE(doc->OnNewDocument());
    doc->m_timing = {0, 0, 0, 0};
    // A passing failure is tried again at once: the tests wait on events, not on a backoff.
    doc->m_transferTuning.retry.firstDelay = std::chrono::milliseconds(1);
    doc->m_transferTuning.retry.longestDelay = std::chrono::milliseconds(5);
    doc->m_transferTuning.jitter = [] { return 0.0; };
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
  std::unique_ptr<CUpdaterDoc> doc;
};
