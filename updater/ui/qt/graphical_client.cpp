#include "updater/ui/qt/graphical_client.h"

#include <QApplication>
#include <QMessageBox>

#include "updater/ui/qt/qt_front_end.h"
#include "updater/ui/qt/text_conversion.h"

GraphicalRun RunGraphicalClient(int& argc, char** argv, const platform::Device& device, const StringTable& strings,
                                const std::u16string& commandLine) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("updater");
  // The program ends by command 1, Ctrl+Q, the auto-quit or the self-update, each of
  // which closes the frame and then ends the loop; a closed window alone ends nothing.
  QApplication::setQuitOnLastWindowClosed(false);
  GraphicalRun run;
  QtFrontEnd frontEnd;
  frontEnd.SetEndHandler([] { QCoreApplication::exit(0); });
  CUpdaterDoc doc(device, strings, frontEnd, commandLine);
  frontEnd.Attach(doc);
  if (!doc.OnNewDocument()) {
    if (doc.m_bError) {
      QMessageBox::critical(nullptr, "updater", ToQString(doc.m_strError));
      run.status = 1;
    }
    frontEnd.Detach();
    return run;
  }
  frontEnd.frame().show();
  if (!frontEnd.ended()) app.exec();
  frontEnd.Detach();
  run.resetRequested = frontEnd.resetRequested();
  return run;
}
