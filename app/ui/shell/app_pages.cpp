/*
 * Routes a tab index to its widget: 0 and 1 get their own screens, and other indexes go to the
 * placeholder factory, which is built once and kept in the closure.
 */
#include "ui/shell/app_pages.h"

#include "ui/home/home_screen.h"
#include "ui/nodes/nodes_screen.h"
#include "ui/shell/placeholder_pages.h"

namespace velk::ui {

PageFactory appPages(ConnectLog& log, TunnelChannel& channel) {
    return [later = placeholderPages(log, channel)](int tab,
                                                    const ScreenContext& context) -> QWidget* {
        switch (tab) {
        case 0:
            return new HomeScreen(context);
        case 1:
            return new NodesScreen(context);
        default:
            return later(tab, context);
        }
    };
}

} // namespace velk::ui
