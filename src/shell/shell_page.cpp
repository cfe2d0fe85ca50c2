#include "shell/shell_page.h"

#include "shell/asset_scheme.h"

namespace tessarin::shell {

ShellPage::ShellPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
  // Voice chat needs the microphone and screen sharing may ask for the desktop; nothing else.
  connect(this, &QWebEnginePage::featurePermissionRequested, this, [this](const QUrl& origin, Feature feature) {
    bool media = feature == MediaAudioCapture || feature == MediaVideoCapture || feature == MediaAudioVideoCapture ||
                 feature == DesktopVideoCapture || feature == DesktopAudioVideoCapture;
    setFeaturePermission(origin, feature, media && is_own_url(origin) ? PermissionGrantedByUser : PermissionDeniedByUser);
  });
}

bool ShellPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) { return is_own_url(url); }

}  // namespace tessarin::shell
