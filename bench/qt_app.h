// The one Qt application object a benchmark program needs to run the Qt
// event pump, made on first use.
#pragma once

#include <QCoreApplication>

namespace vkm::bench {

inline QCoreApplication& QtApp() {
    static int argc = 1;
    static char name[] = "bench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

}  // namespace vkm::bench
