// Qt's own texts (dialog buttons, the colour dialog, text menus) in Russian, as the window's own are.
#pragma once

/// Loads Qt's Russian translation (qtbase_ru from Qt's translations folder) into the application.
/// False when it is not installed; Qt's texts then stay English. Main thread, after the application
/// object exists; call once.
bool InstallQtTranslations();
