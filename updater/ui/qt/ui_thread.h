// Workers never touch widgets: what they ask of a screen or dialog is handed to the
// user-interface thread. Calls made on that thread run at once.
#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <functional>

namespace ui::qt {

inline void RunOnUiThread(QObject* context, std::function<void()> call) {
  if (QThread::currentThread() == context->thread()) {
    call();
    return;
  }
  QMetaObject::invokeMethod(context, std::move(call), Qt::QueuedConnection);
}

// Runs the call on the user-interface thread and returns when it has finished.
inline void RunOnUiThreadAndWait(QObject* context, std::function<void()> call) {
  if (QThread::currentThread() == context->thread()) {
    call();
    return;
  }
  QMetaObject::invokeMethod(context, std::move(call), Qt::BlockingQueuedConnection);
}

}  // namespace ui::qt
