// The debug log of the engineering layouts: the "Fillter" check box, the
// switch button and "Clear", as the protocol and the buttons use them.
#include <QCheckBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "app/logs.h"
#include "gui_rig.h"
#include "gui_tests.h"
#include "panels.h"

namespace vkm::gui::test {

class DebugLogTest : public QObject {
    Q_OBJECT
private slots:
    void filterSwitchAndClear() {
        Rig rig(0);
        rig.form->show();
        Session& s = rig.session();
        DebugPanel* d = rig.form->debugPanel();
        QPlainTextEdit* memo = d->memo;
        auto lines = [memo] { return memo->toPlainText().isEmpty() ? 0 : int(memo->document()->blockCount()); };
        memo->clear();

        // Ticked at start-up: protocol lines stay out, untagged ones go in.
        Memo2_Lines_Add(s, kProtocolTag, "< 1000 81 70 F1 >");
        QCOMPARE(lines(), 0);
        Memo2_Lines_Add(s, "", "VKM6_N_max= 00007530");
        QCOMPARE(memo->toPlainText(), QString("VKM6_N_max= 00007530"));

        // Unticked: every following line, one line each.
        d->filter->click();
        QVERIFY(!s.st.DebugFilter);
        Memo2_Lines_Add(s, kProtocolTag, "< 1001 81 70 F1 >");
        Memo2_Lines_Add(s, kProtocolTag, "[ 1002 81 B0 31 ]");
        QCOMPARE(lines(), 3);

        // Switch off: greyed, caption "Switch On", nothing written.
        d->switchButton->click();
        QCOMPARE(d->switchButton->text(), QString("Switch On"));
        QVERIFY(!memo->isEnabled());
        QVERIFY(memo->isVisible());
        Memo2_Lines_Add(s, "", "not written");
        QCOMPARE(lines(), 3);
        d->switchButton->click();
        QCOMPARE(d->switchButton->text(), QString("Switch Off"));
        QVERIFY(memo->isEnabled());
        Memo2_Lines_Add(s, "", "written");
        QCOMPARE(lines(), 4);

        d->clear->click();
        QCOMPARE(lines(), 0);
        // Ticking again silences the protocol.
        d->filter->click();
        Memo2_Lines_Add(s, kProtocolTag, "< 1003 81 70 F1 >");
        QCOMPARE(lines(), 0);
    }
};

}  // namespace vkm::gui::test

std::unique_ptr<QObject> vkm::gui::test::MakeDebugLogTest() { return std::make_unique<DebugLogTest>(); }

#include "debug_log_test.moc"
