#pragma once

namespace vl {

// Qt's own texts (its file dialog, a text field's context menu, standard buttons) in the desktop's
// language, from the translations Qt installs. The application's own texts are not translated and
// stay as they are.
class QtTranslations {
public:
    // Loads Qt's translations for the system locale (LANGUAGE, LC_ALL, LC_MESSAGES, LANG), when
    // there are any for it. Called once, right after the application object is made.
    static void install();

    QtTranslations() = delete;
};

} // namespace vl
