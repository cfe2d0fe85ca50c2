/*
 * Picks the Qt Quick graphics API once at start. It makes a throwaway OpenGL context on an
 * offscreen surface only to read the renderer name, then switches the scene graph to software
 * drawing when that name counts as a software rasterizer.
 */
#include "shell/drawing_choice.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QtGlobal>

#include <string>

#include <fmt/format.h>

#include "log/logger.h"
#include "platform/drawing.h"

namespace tessarin::shell {
namespace {

// The GL_RENDERER of a context made on the display; empty when none can be made.
std::string opengl_renderer() {
  QOpenGLContext context;
  if (!context.create()) return {};
  QOffscreenSurface surface;
  surface.setFormat(context.format());
  surface.create();
  if (!surface.isValid() || !context.makeCurrent(&surface)) return {};
  const auto* name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
  // A null GL_RENDERER string gives an empty name, the same result as no context at all.
  std::string renderer = name ? name : "";
  context.doneCurrent();
  return renderer;
}

}  // namespace

void choose_drawing() {
  // A backend chosen through the environment wins, so no context is even made.
  if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND")) return;
  const std::string renderer = opengl_renderer();
  if (!is_software_renderer(renderer)) {
    logger::info("app", fmt::format("窗口由 GPU 绘制（OpenGL：{}）", renderer));
    return;
  }
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  logger::info("app", fmt::format("OpenGL 为软件光栅（{}），窗口改用软件绘制", renderer.empty() ? "无法创建 OpenGL 上下文" : renderer));
}

}  // namespace tessarin::shell
