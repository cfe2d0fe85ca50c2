#include "context/app.h"

#include "platform/text_clipboard.h"

namespace tessarin {

Result<std::string> App::clipboard_read_text() { return platform::system_clipboard().read_text(); }

}  // namespace tessarin
