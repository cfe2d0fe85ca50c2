#include <QApplication>
#include <QProcess>
#include <cstdio>
#include <cstdlib>

#include "base/product.h"
#include "shell/asset_scheme.h"
#include "shell/builder_parts.h"
#include "shell/drawing_choice.h"
#include "shell/qt_app.h"
#include "shell/shell.h"
#include "shell/single_instance.h"

namespace tessarin::shell {

Result<std::unique_ptr<Application>> build(Builder builder, AppContext context, int argc, char** argv) {
  if (QCoreApplication::instance() != nullptr) return fail("the application is already built");
  auto parts = builder.parts;
  std::vector<std::string> args(argv, argv + argc);

  // The web engine must know the scheme before the Qt application exists.
  register_scheme();

  std::unique_ptr<SingleInstance> instance;
  for (Facility facility : parts->facilities) {
    if (facility != Facility::SingleInstance) continue;
    const std::string identifier = context.config.identifier.empty() ? kIdentifier : context.config.identifier;
    auto acquired = SingleInstance::acquire(identifier, args);
    if (!acquired) return fail(acquired.error());
    if (acquired->first == SingleInstance::Role::HandedOver) {
      // The running instance has our arguments; nothing of ours may appear.
      std::fflush(nullptr);
      std::_Exit(0);
    }
    instance = std::move(acquired->second);
  }

  // Chromium takes its flags from the application's command line, after "--webEngineArgs"; Qt
  // keeps pointers into it for the life of the process.
  static std::vector<std::string> command_line;
  static std::vector<char*> qt_argv;
  static int qt_argc = 0;
  command_line = args;
  if (command_line.empty()) command_line.emplace_back(context.config.product_name);
  const QStringList flags = QProcess::splitCommand(QString::fromStdString(parts->browser_arguments));
  if (!flags.isEmpty()) command_line.emplace_back("--webEngineArgs");
  for (const QString& flag : flags) command_line.push_back(flag.toStdString());
  for (auto& arg : command_line) qt_argv.push_back(arg.data());
  qt_argv.push_back(nullptr);
  qt_argc = int(command_line.size());

  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  new QApplication(qt_argc, qt_argv.data());  // lives until the process ends
  QApplication::setApplicationName(QString::fromStdString(context.config.product_name));
  QApplication::setApplicationVersion(QString::fromStdString(context.config.version));
  // Closing the last window leaves the program in its tray; only an exit request ends it.
  QApplication::setQuitOnLastWindowClosed(false);
  choose_drawing();

  auto app = std::make_unique<QtApp>(std::move(parts), std::move(context), std::move(instance));
  if (auto started = app->start(); !started) return fail(started.error());
  return std::unique_ptr<Application>(std::move(app));
}

}  // namespace tessarin::shell
