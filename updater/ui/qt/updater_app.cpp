#include "updater/ui/qt/updater_app.h"

#include <QApplication>
#include <QMessageBox>

#include "updater/ui/qt/qt_front_end.h"
#include "updater/ui/qt/text_conversion.h"
#include "updater/ui/ui_texts.h"

using ui::qt::QtFrontEnd;
using ui::qt::ToQString;

CUpdaterApp::CUpdaterApp(const platform::Device& device, const StringTable& strings, std::u16string commandLine)
    : m_device(device), m_strings(strings), m_commandLine(std::move(commandLine)) {}

CUpdaterApp::Outcome CUpdaterApp::Run(int& argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("updater");
  // The program ends by command 1, Ctrl+Q, the auto-quit or the self-update, each of
  // which closes the frame and then ends the loop; a closed window alone ends nothing.
  QApplication::setQuitOnLastWindowClosed(false);
  Outcome run;
  QtFrontEnd frontEnd;
  frontEnd.SetEndHandler([] { QCoreApplication::exit(0); });
  // A person starts every check here (the Check updates button, and the one that resumes
  // it after the client's own update): a release being rolled out is theirs at once.
  engine::DocumentOptions options;
  options.takePhasedNow = true;
  CUpdaterDoc doc(m_device, m_strings, frontEnd, m_commandLine, std::move(options));
  frontEnd.Attach(doc);
  if (!doc.OnNewDocument()) {
    if (doc.m_bError) {
      QMessageBox::critical(nullptr, ToQString(ui::kWindowTitle), ToQString(doc.m_strError));
      run.status = 1;
    }
    frontEnd.Detach();
    return run;
  }
  frontEnd.frame().show();
  if (!frontEnd.ended()) app.exec();
  run.status = frontEnd.ExitStatus();
  frontEnd.Detach();
  run.resetRequested = frontEnd.resetRequested();
  return run;
}
