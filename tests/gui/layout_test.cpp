// Each edition lays out as specified for the screen it runs on, with its
// captions from the catalogue, and no caption is cut off in any language.
#include <QCheckBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTreeView>
#include <QDir>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>

#include "app/messages.h"
#include "file_pane.h"
#include "form_wait.h"
#include "gui_rig.h"
#include "gui_tests.h"
#include "layout.h"
#include "message_box.h"
#include "translations.h"
#include "panels.h"
#include "texts.h"

namespace vkm::gui::test {

class LayoutTest : public QObject {
    Q_OBJECT
private slots:
    // The pane sizes of the customer layout by screen width and height.
    void customerSizesFollowTheScreen_data() {
        QTest::addColumn<int>("w");
        QTest::addColumn<int>("h");
        QTest::addColumn<int>("list");
        QTest::addColumn<int>("c0");
        QTest::addColumn<int>("c1");
        QTest::addColumn<int>("c2");
        QTest::addColumn<int>("listH");
        QTest::addColumn<int>("panelH");
        QTest::addColumn<int>("fontPt");
        QTest::newRow("640x480") << 640 << 480 << 225 << 80 << 100 << 45 << 260 << 405 << 6;
        QTest::newRow("800x600") << 800 << 600 << 225 << 80 << 100 << 45 << 260 << 405 << 6;
        QTest::newRow("801x601") << 801 << 601 << 350 << 150 << 150 << 45 << 350 << 500 << 8;
        QTest::newRow("1024x768") << 1024 << 768 << 350 << 150 << 150 << 45 << 350 << 500 << 8;
        QTest::newRow("1152x864") << 1152 << 864 << 410 << 170 << 170 << 70 << 450 << 600 << 0;
        QTest::newRow("1280x1024") << 1280 << 1024 << 480 << 190 << 190 << 70 << 450 << 600 << 0;
    }
    void customerSizesFollowTheScreen() {
        QFETCH(int, w);
        QFETCH(int, h);
        QFETCH(int, list);
        QFETCH(int, c0);
        QFETCH(int, c1);
        QFETCH(int, c2);
        QFETCH(int, listH);
        QFETCH(int, panelH);
        QFETCH(int, fontPt);
        const PaneGeometry p = LayoutFor(2, {w, h}).pane;
        QCOMPARE(p.listWidth, list);
        QCOMPARE(p.columns[0], c0);
        QCOMPARE(p.columns[1], c1);
        QCOMPARE(p.columns[2], c2);
        QCOMPARE(p.listHeight, listH);
        QCOMPARE(p.panelHeight, panelH);
        QCOMPARE(p.paneFontPt, fontPt);
        if (w < 801) QCOMPARE(p.treeWidth, 130);
    }

    // The real window: list and column widths, fixed or sizeable border.
    void windowAtEachScreenSize_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("w");
        QTest::addColumn<int>("h");
        QTest::addColumn<bool>("sizeable");
        for (int mode : {0, 1, 2, 3}) {
            QTest::addRow("mode%d 640x480", mode) << mode << 640 << 480 << true;
            QTest::addRow("mode%d 800x600", mode) << mode << 800 << 600 << false;
            QTest::addRow("mode%d 799x600", mode) << mode << 799 << 600 << false;
            QTest::addRow("mode%d 800x599", mode) << mode << 800 << 599 << false;
            QTest::addRow("mode%d 799x599", mode) << mode << 799 << 599 << true;
            QTest::addRow("mode%d 1024x768", mode) << mode << 1024 << 768 << false;
        }
    }
    void windowAtEachScreenSize() {
        QFETCH(int, mode);
        QFETCH(int, w);
        QFETCH(int, h);
        QFETCH(bool, sizeable);
        Rig rig(static_cast<uint8_t>(mode), 0, {w, h});
        TForm_MAIN& f = *rig.form;
        f.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f));
        QCOMPARE(f.minimumSize() != f.maximumSize(), sizeable);
        QCOMPARE(bool(f.windowState() & Qt::WindowMaximized), sizeable);
        QCOMPARE(bool(f.windowFlags() & Qt::WindowMaximizeButtonHint), sizeable);
        QVERIFY(f.windowFlags() & Qt::WindowMinimizeButtonHint);
        QVERIFY(f.windowFlags() & Qt::WindowSystemMenuHint);
        if (!sizeable) {
            QVERIFY(f.width() <= w);
            QVERIFY(f.height() <= h);
        }
        if (mode == 2 && w == 1024) {
            // The Part's sizes where they fit, never wider.
            for (FilePane* p : {f.pcPane(), f.cardPane()}) {
                QVERIFY(p->list()->width() <= 350);
                QVERIFY(p->list()->height() <= 350);
                QCOMPARE(p->list()->font().pointSize(), 8);
            }
        }
    }

    // Every edition fits the screen it runs on (the layout's pixel sizes
    // were made for other fonts and frames): nothing behind a scroll bar,
    // the customer's LOAD and BURN and the debug log's Clear in sight.
    void windowFitsItsScreen_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("lang");
        QTest::addColumn<int>("w");
        QTest::addColumn<int>("h");
        for (int mode : {0, 1, 2})
            for (int lang : {0, 3}) {
                QTest::addRow("mode%d lang%d 1280x1024", mode, lang) << mode << lang << 1280 << 1024;
                QTest::addRow("mode%d lang%d 1024x768", mode, lang) << mode << lang << 1024 << 768;
            }
        for (int lang : {0, 1}) QTest::addRow("mode2 lang%d 800x600", lang) << 2 << lang << 800 << 600;
        QTest::addRow("mode2 lang0 640x480") << 2 << 0 << 640 << 480;
    }
    void windowFitsItsScreen() {
        QFETCH(int, mode);
        QFETCH(int, lang);
        QFETCH(int, w);
        QFETCH(int, h);
        Rig rig(static_cast<uint8_t>(mode), static_cast<uint8_t>(lang), {w, h});
        TForm_MAIN& f = *rig.form;
        f.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f));
        auto* area = qobject_cast<QScrollArea*>(f.centralWidget());
        QVERIFY(area);
        // The content fits the screen at its least size (the scroll area
        // shows scroll bars only below it).
        const QSize least = area->widget()->minimumSizeHint();
        QVERIFY2(least.width() <= w && least.height() <= h,
                 qPrintable(QString("content at least %1x%2 (manual %3, log %4, debug %5)")
                                .arg(least.width())
                                .arg(least.height())
                                .arg(f.manual()->minimumSizeHint().width())
                                .arg(f.infoLog()->minimumSizeHint().width())
                                .arg(f.debugPanel()->minimumSizeHint().width())));
        // A maximised window takes the test platform's own screen; the
        // rest is about the fixed window the screen size gives.
        if (f.geometryUsed().sizeable) return;
        QVERIFY2(f.width() <= w && f.height() <= h, qPrintable(QString("window %1x%2").arg(f.width()).arg(f.height())));
        QVERIFY(!area->horizontalScrollBar()->isVisible());
        QVERIFY(!area->verticalScrollBar()->isVisible());
        const QRect view = area->viewport()->rect();
        auto inSight = [&](QWidget* wgt) {
            return view.contains(QRect(wgt->mapTo(area->viewport(), QPoint(0, 0)), wgt->size()));
        };
        if (mode == 2) {
            QVERIFY(inSight(f.loadButton()));
            QVERIFY(inSight(f.burnButton()));
            QVERIFY(inSight(f.detectButton()));
            QVERIFY(inSight(f.steps()));
        } else {
            QVERIFY(inSight(f.debugPanel()->clear));
            QVERIFY(inSight(f.manual()));
        }
        for (FilePane* p : {f.pcPane(), f.cardPane()}) {
            QVERIFY(inSight(p->list()));
            QVERIFY(inSight(p->removeButton()));
            // The columns fit the list (no sideways scrolling) and Space
            // holds its heading.
            QHeaderView* hv = p->list()->header();
            QVERIFY(hv->sectionSize(0) + hv->sectionSize(1) + hv->sectionSize(2) <= p->list()->viewport()->width() + 1);
            QVERIFY(hv->sectionSize(2) >= hv->fontMetrics().horizontalAdvance(
                                              p->list()->model()->headerData(2, Qt::Horizontal).toString()));
        }
    }

    // A long file name is shortened in its field (the whole name is the
    // tooltip); the manual panel keeps its width.
    void longFileNameDoesNotWidenTheManualPanel() {
        Rig rig(0, 0, {1024, 768});
        rig.form->show();
        QVERIFY(QTest::qWaitForWindowExposed(rig.form.get()));
        QLabel* field = rig.form->manual()->fileName;
        const int panel = rig.form->manual()->sizeHint().width();
        const int window = rig.form->width();
        field->setText("/home/somebody/a/very/long/folder/name/that/goes/on/and/on/and/on/TOYOTA ASIA 2024 UPDATE.BN");
        QCOMPARE(rig.form->manual()->sizeHint().width(), panel);
        QCOMPARE(rig.form->width(), window);
    }

    // The Space column holds the unit word after a number in every
    // language; the columns together fill the list.
    void spaceColumnHoldsTheUnitWord() {
        for (uint8_t lang : {0, 1, 2, 3}) {
            Rig rig(2, lang, {1024, 768});
            rig.form->show();
            QVERIFY(QTest::qWaitForWindowExposed(rig.form.get()));
            QTreeView* list = rig.form->cardPane()->list();
            const QHeaderView* hv = list->header();
            const QString units = Text(msg::Unit, lang) + (lang == 0 ? QStringLiteral("s") : QString());
            const int text = list->fontMetrics().horizontalAdvance("99" + units);
            QVERIFY2(hv->sectionSize(2) > text, qPrintable(QString("language %1").arg(lang)));
            QCOMPARE(hv->sectionSize(0) + hv->sectionSize(1) + hv->sectionSize(2),
                     list->width() - 2 * list->frameWidth() - list->verticalScrollBar()->sizeHint().width());
        }
    }

    // The list headings, the folder rows' "files" and Detect come in the
    // edition's language.
    void ownTextsFollowTheLanguage() {
        Rig rig(2, 3, {1280, 1024});
        QAbstractItemModel* m = rig.form->cardPane()->list()->model();
        QCOMPARE(m->headerData(0, Qt::Horizontal).toString(), QString("車両メーカー"));
        QCOMPARE(m->headerData(2, Qt::Horizontal).toString(), QString("容量"));
        QCOMPARE(rig.form->detectButton()->text(), QString("検出"));
        Rig english(2, 0, {1280, 1024});
        QCOMPARE(english.form->cardPane()->list()->model()->headerData(1, Qt::Horizontal).toString(),
                 QString("Version information"));
        QCOMPARE(english.form->detectButton()->text(), QString("Detect"));
    }

    // Qt's own buttons and dialogs follow the language where Qt's
    // translations are installed; a missing one leaves them English and
    // says which file it was.
    void qtTextsFollowTheLanguage() {
        {
            QtTranslations none(0);
            QVERIFY(!none.loaded());
            QVERIFY(none.problem().isEmpty());
        }
        {
            QtTranslations missing(3, QDir::tempPath() + "/no-such-folder");
            QVERIFY(!missing.loaded());
            QVERIFY(missing.problem().contains("qtbase_ja.qm"));
        }
        QtTranslations ja(3);
        if (!ja.loaded()) QSKIP(qPrintable(ja.problem()));
        QMessageBox box;
        PrepareMessageBox(box, "Velkora", "?", MsgKind::Confirmation);
        QVERIFY(box.button(QMessageBox::Yes)->text() != QString("&Yes"));
        QVERIFY(box.button(QMessageBox::Yes)->text() != QString("Yes"));
    }

    // A message box is wide enough for its title in a title bar.
    void messageBoxKeepsItsTitle() {
        QMessageBox box;
        PrepareMessageBox(box, "Velkora", "OK", MsgKind::Information);
        QFont bold = box.font();
        bold.setBold(true);
        QVERIFY(box.sizeHint().width() >= QFontMetrics(bold).horizontalAdvance("Velkora") + kTitleBarChrome);
        QCOMPARE(box.windowTitle(), QString("Velkora"));
        QVERIFY(box.button(QMessageBox::Ok));
    }

    // The step guide stays readable while the card works and the window's
    // controls are off.
    void stepTextsStayReadableWhileBusy() {
        Rig rig(2);
        rig.form->show();
        rig.form->centralWidget()->setEnabled(false);
        StepPanels* s = rig.form->steps();
        s->showStep(3);
        auto* text = s->panel(3)->findChild<QLabel*>("Label_Step3_Text");
        QVERIFY(text);
        QVERIFY(!text->isEnabled());
        QCOMPARE(text->palette().color(QPalette::Disabled, QPalette::WindowText),
                 text->palette().color(QPalette::Active, QPalette::WindowText));
        rig.form->centralWidget()->setEnabled(true);
    }

    // What each edition shows.
    void editionsShowTheirPanels() {
        {
            Rig rig(2);
            rig.form->show();
            QVERIFY(rig.form->steps()->isVisible());
            QVERIFY(rig.form->burnButton()->isVisible());
            QVERIFY(rig.form->loadButton()->isVisible());
            QVERIFY(!rig.form->manual()->isVisible());
            QVERIFY(!rig.form->debugPanel()->isVisible());
            QVERIFY(rig.form->pcPane()->isVisible() && rig.form->cardPane()->isVisible());
            QCOMPARE(rig.form->windowTitle(), QString("Velkora File Manager V7.02 SP1"));
        }
        for (int mode : {0, 1}) {
            Rig rig(static_cast<uint8_t>(mode));
            rig.form->show();
            QVERIFY(!rig.form->steps()->isVisible());
            QVERIFY(!rig.form->burnButton()->isVisible());
            QVERIFY(rig.form->manual()->isVisible());
            QVERIFY(rig.form->debugPanel()->isVisible());
            QCOMPARE(rig.form->manual()->autoRun->text(), QString("AUTO"));
            QCOMPARE(rig.form->manual()->print->isVisible(), mode == 0);
            QCOMPARE(rig.form->windowTitle(), mode == 0 ? QString("Velkora File Manager DEBUG V7.02 SP1")
                                                        : QString("Velkora File Manager R&D V7.02 SP1"));
            QVERIFY(rig.form->debugPanel()->filter->isChecked());
            QCOMPARE(rig.form->debugPanel()->switchButton->text(), QString("Switch Off"));
        }
        {
            Rig rig(3);
            rig.form->show();
            QCOMPARE(rig.form->windowTitle(), QString("BMW Programming Data Install v2.00"));
            QStringList groups;
            for (QGroupBox* g : rig.form->findChildren<QGroupBox*>())
                if (g->isVisible()) groups << g->title();
            QCOMPARE(groups, (QStringList{"Status", "Data Base", "Update"}));
            QVERIFY(!rig.form->pcPane()->isVisible());
        }
    }

    // Step 1 is shown and grey at start, the others white and hidden.
    void customerStartsAtStepOne() {
        Rig rig(2);
        rig.form->show();
        StepPanels* s = rig.form->steps();
        for (int i = 1; i <= 4; ++i) {
            QCOMPARE(s->panel(i)->isVisible(), i == 1);
            QCOMPARE(s->panel(i)->palette().color(QPalette::Window),
                     i == 1 ? StepPanels::Silver() : QColor(Qt::white));
        }
    }

    // Every caption the layout shows fits its control, in every language and
    // edition (a cut caption is the usual fault of a fixed layout).
    void captionsFitInEveryLanguage_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("lang");
        QTest::addColumn<int>("w");
        QTest::addColumn<int>("h");
        for (int mode : {0, 1, 2, 3})
            for (int lang : {0, 1, 2, 3}) {
                QTest::addRow("mode%d lang%d 1280x1024", mode, lang) << mode << lang << 1280 << 1024;
                if (mode == 2) QTest::addRow("mode2 lang%d 800x600", lang) << mode << lang << 800 << 600;
            }
    }
    void captionsFitInEveryLanguage() {
        QFETCH(int, mode);
        QFETCH(int, lang);
        QFETCH(int, w);
        QFETCH(int, h);
        Rig rig(static_cast<uint8_t>(mode), static_cast<uint8_t>(lang), {w, h});
        TForm_MAIN& f = *rig.form;
        f.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f));
        QStringList cut;
        for (QPushButton* b : f.findChildren<QPushButton*>())
            if (b->isVisible() && b->width() < b->sizeHint().width()) cut << "button " + b->text();
        for (QCheckBox* b : f.findChildren<QCheckBox*>())
            if (b->isVisible() && b->width() < b->sizeHint().width()) cut << "check box " + b->text();
        for (QLabel* l : f.findChildren<QLabel*>()) {
            if (!l->isVisible() || l->text().isEmpty()) continue;
            const bool fits = l->wordWrap() ? l->height() >= l->heightForWidth(l->width())
                                            : l->width() >= l->sizeHint().width();
            if (!fits) cut << "label " + l->text().left(30);
        }
        QVERIFY2(cut.isEmpty(), qPrintable(cut.join("; ")));
    }
};

}  // namespace vkm::gui::test

std::unique_ptr<QObject> vkm::gui::test::MakeLayoutTest() { return std::make_unique<LayoutTest>(); }

#include "layout_test.moc"
