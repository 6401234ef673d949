// Runs the window's Qt Test classes on the offscreen platform:
//   test_gui                  every class
//   test_gui CLASS [ARGS...]  one class, with Qt Test's own arguments
#include <QApplication>
#include <QTest>
#include <cstdio>
#include <cstring>

#include "gui_tests.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const auto tests = vkm::gui::test::AllTests();
    const char* only = argc > 1 && argv[1][0] != '-' ? argv[1] : nullptr;
    int failed = 0;
    bool ran = false;
    for (const auto& [name, make] : tests) {
        if (only && std::strcmp(only, name) != 0) continue;
        ran = true;
        std::unique_ptr<QObject> t = make();
        // Qt Test reads its own options after the class name.
        std::vector<char*> args{argv[0]};
        for (int i = only ? 2 : 1; i < argc; ++i) args.push_back(argv[i]);
        failed += QTest::qExec(t.get(), static_cast<int>(args.size()), args.data());
    }
    if (!ran) {
        std::fprintf(stderr, "no test class named %s\n", only);
        return 2;
    }
    return failed == 0 ? 0 : 1;
}
