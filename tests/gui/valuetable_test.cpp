// The live value table: headings by language, model group and unit; the value
// cells of both model groups; blank cells after a rebuild; the layout sizes; and
// numbers written with a decimal point whatever the locale.
#include "app/MyListCtrl.h"
#include "measure/ValueTable.h"

#include <QHeaderView>
#include <QLocale>
#include <QTest>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <memory>
#include <string>

using namespace kinetra;

// These registrations let the enums travel through QTest::addColumn and QFETCH in the data-driven
// tests.
Q_DECLARE_METATYPE(kinetra::Language)
Q_DECLARE_METATYPE(kinetra::SensorModel)
Q_DECLARE_METATYPE(kinetra::AccelUnit)
Q_DECLARE_METATYPE(kinetra::FrequencySource)

namespace {

using Rows = QList<QStringList>; // five rows of X, Y, Z texts

// A list without a frame, so its client area is its size: 450 x 210 pixels.
constexpr int kWidth = 450;
// With kWidth this gives the sizes Setup is expected to set: column 0 is 450 / 3 = 150, each value
// column 2 * 450 / 9 = 100, each row 210 / 6 = 35.
constexpr int kHeight = 210;

// Values that differ per axis and per field, so that a swapped axis, row or field shows.
void fillRecord(MeasurementState& m) {
    // Starts from a default record; only the fields below are set.
    MeasurementRecord r;
    // Six decimals round this to "0.123457".
    r.xAcc = 0.1234567;
    r.yAcc = -1.5;
    r.zAcc = 9.80665;
    r.xFre = 50.1234;
    r.yFre = 60.5;
    r.zFre = 70.0;
    // In the velocity rows this shows as "0.001235".
    r.xVel = 0.0012346;
    r.yVel = 0.002;
    r.zVel = -0.0031;
    r.xDisp = 0.00001;
    r.yDisp = 0.00002;
    r.zDisp = 0.00003;
    m.record = r; // as a receive parser decodes a frame into the record
    // The extremes and peak frequencies are written after this call, so any value it leaves in
    // them is replaced.
    updateMeasurement(m, m.record);
    // The chart and the spectrum analysis write these straight into the record.
    m.record.xMax = 1.25;
    m.record.yMax = 2.5;
    m.record.zMax = 10.0;
    m.record.xMin = -0.75;
    m.record.yMin = 0.25;
    m.record.zMin = 9.5;
    m.record.xPeakFre = 12.5;
    m.record.yPeakFre = 25.25;
    // Three decimals round this to "100.063", which checks rounding rather than cutting off.
    m.record.zPeakFre = 100.0626;
}

} // namespace

// init gives each test function a fresh list, table and measurement state, and cleanup destroys
// them.
class ValueTableTest : public QObject {
    Q_OBJECT

    std::unique_ptr<CMyListCtrl> m_list;
    // The table is built on *m_list, so cleanup destroys it before the list.
    std::unique_ptr<CValueTable> m_table;
    std::unique_ptr<MeasurementState> m_m;

    // Column 0 holds each row's heading; columns 1 to 3 hold X, Y and Z.
    QString heading(int row) const { return m_list->item(row, 0)->text(); }
    QStringList headings() const {
        QStringList out;
        for (int row = 0; row < kValueRows; ++row)
            out << heading(row);
        return out;
    }
    // What the list shows in the value cells, checked against the table's own texts.
    Rows shownCells() const {
        Rows rows;
        for (int row = 0; row < kValueRows; ++row) {
            QStringList texts;
            for (int axis = 0; axis < kAxes; ++axis) {
                const QString shown = m_list->item(row, 1 + axis)->text();
                const std::string_view own = m_table->CellText(row, axis);
                // The length is passed because a string_view need not end in a NUL.
                if (shown != QString::fromLatin1(own.data(), static_cast<qsizetype>(own.size())))
                    return {{QStringLiteral("shown text differs from the table's own at row %1").arg(row)}};
                texts << shown;
            }
            rows << texts;
        }
        return rows;
    }
    // The sentinel from shownCells is never empty, so a disagreement between list and table also
    // counts as not blank.
    bool valueCellsBlank() const {
        for (const QStringList& row : shownCells())
            for (const QString& text : row)
                if (!text.isEmpty()) return false;
        return true;
    }

private slots:
    void init() {
        m_list = std::make_unique<CMyListCtrl>();
        m_list->setFrameShape(QFrame::NoFrame);
        m_list->resize(kWidth, kHeight);
        m_table = std::make_unique<CValueTable>(*m_list);
        m_m = std::make_unique<MeasurementState>();
    }
    void cleanup() {
        m_table.reset();
        m_list.reset();
        m_m.reset();
    }

    // Each language gets all four models, with the unit varied, so a heading that ignored the
    // model group or the unit would show.
    void headingsByLanguageModelAndUnit_data() {
        QTest::addColumn<Language>("language");
        QTest::addColumn<SensorModel>("model");
        QTest::addColumn<AccelUnit>("unit");
        QTest::addColumn<QStringList>("expected");
        const auto E = Language::English;
        const auto C = Language::Chinese;
        const auto g = AccelUnit::G;
        const auto ms2 = AccelUnit::Mps2;
        // TX610A and TX610B show Max and Min in rows 1 and 2; TX610C and TX610D show Vel and Disp
        // there, in fixed units that do not follow the acceleration unit.
        QTest::newRow("English, TX610A, g")
            << E << SensorModel::TX610A << g
            << QStringList{"Value(g)", "Max(g)", "Min(g)", "Vpp(g)", "Fre(Hz)"};
        QTest::newRow("English, TX610B, m/s2")
            << E << SensorModel::TX610B << ms2
            << QStringList{"Value(m/s2)", "Max(m/s2)", "Min(m/s2)", "Vpp(m/s2)", "Fre(Hz)"};
        QTest::newRow("English, TX610C, g")
            << E << SensorModel::TX610C << g
            << QStringList{"Value(g)", "Vel(m/s)", "Disp(m)", "Vpp(g)", "Fre(Hz)"};
        QTest::newRow("English, TX610D, m/s2")
            << E << SensorModel::TX610D << ms2
            << QStringList{"Value(m/s2)", "Vel(m/s)", "Disp(m)", "Vpp(m/s2)", "Fre(Hz)"};
        QTest::newRow("Chinese, TX610A, g")
            << C << SensorModel::TX610A << g
            << QStringList{QStringLiteral("数值(g)"), QStringLiteral("最大值(g)"),
                           QStringLiteral("最小值(g)"), QStringLiteral("峰峰值(g)"),
                           QStringLiteral("频率(Hz)")};
        QTest::newRow("Chinese, TX610B, m/s2")
            << C << SensorModel::TX610B << ms2
            << QStringList{QStringLiteral("数值(m/s2)"), QStringLiteral("最大值(m/s2)"),
                           QStringLiteral("最小值(m/s2)"), QStringLiteral("峰峰值(m/s2)"),
                           QStringLiteral("频率(Hz)")};
        QTest::newRow("Chinese, TX610C, m/s2")
            << C << SensorModel::TX610C << ms2
            << QStringList{QStringLiteral("数值(m/s2)"), QStringLiteral("速度(m/s)"),
                           QStringLiteral("位移(m)"), QStringLiteral("峰峰值(m/s2)"),
                           QStringLiteral("频率(Hz)")};
        QTest::newRow("Chinese, TX610D, g")
            << C << SensorModel::TX610D << g
            << QStringList{QStringLiteral("数值(g)"), QStringLiteral("速度(m/s)"), QStringLiteral("位移(m)"),
                           QStringLiteral("峰峰值(g)"), QStringLiteral("频率(Hz)")};
    }
    void headingsByLanguageModelAndUnit() {
        QFETCH(Language, language);
        QFETCH(SensorModel, model);
        QFETCH(AccelUnit, unit);
        QFETCH(QStringList, expected);
        // Setup builds the kValueRows rows with their headings from the language, model and unit.
        m_table->Setup(language, model, unit);
        QCOMPARE(m_list->rowCount(), kValueRows);
        QCOMPARE(headings(), expected);
        // A rebuild from the other language and unit lands on the same headings.
        m_table->RebuildRows(language == Language::English ? Language::Chinese : Language::English, model,
                             unit == AccelUnit::G ? AccelUnit::Mps2 : AccelUnit::G);
        m_table->RebuildRows(language, model, unit);
        QCOMPARE(m_list->rowCount(), kValueRows);
        QCOMPARE(headings(), expected);
    }

    void setupShapesTheList() {
        m_table->Setup(Language::English, SensorModel::TX610A, AccelUnit::G);
        QCOMPARE(m_list->columnCount(), kValueColumns);
        const QStringList titles{" Info", " X ", " Y ", " Z "};
        for (int c = 0; c < kValueColumns; ++c) {
            QCOMPARE(m_list->horizontalHeaderItem(c)->text(), titles[c]);
            QCOMPARE(m_list->horizontalHeaderItem(c)->textAlignment(), int(Qt::AlignCenter));
        }
        // 450 / 3 = 150 pixels.
        QCOMPARE(m_list->columnWidth(0), kWidth / 3);
        for (int c = 1; c < kValueColumns; ++c)
            QCOMPARE(m_list->columnWidth(c), 2 * kWidth / 9);
        // 210 / 6 = 35 pixels, kept in m_nRowHeight and set on every row.
        QCOMPARE(m_list->m_nRowHeight, kHeight / 6);
        for (int row = 0; row < kValueRows; ++row)
            QCOMPARE(m_list->rowHeight(row), kHeight / 6);

        QCOMPARE(m_list->selectionBehavior(), QAbstractItemView::SelectRows);
        QVERIFY(m_list->ShowSelectionAlways());
        QCOMPARE(m_list->editTriggers(), QAbstractItemView::NoEditTriggers);
        for (int row = 0; row < kValueRows; ++row)
            for (int c = 0; c < kValueColumns; ++c)
                QVERIFY(!(m_list->item(row, c)->flags() & Qt::ItemIsEditable));
        QVERIFY(m_list->updatesEnabled());
        // Setup leaves the value cells empty until the first Refresh.
        QVERIFY(valueCellsBlank());
    }

    // The acceleration row has six decimals in both groups; the velocity group also writes rows 1
    // to 3 with six, and the frequency row keeps three.
    void firstRefreshShowsTheZeroRecord_data() {
        QTest::addColumn<SensorModel>("model");
        QTest::addColumn<Rows>("expected");
        const QStringList acc{"0.000000", "0.000000", "0.000000"};
        const QStringList three{"0.000", "0.000", "0.000"};
        QTest::newRow("acceleration model") << SensorModel::TX610A << Rows{acc, three, three, three, three};
        QTest::newRow("velocity model") << SensorModel::TX610C << Rows{acc, acc, acc, acc, three};
    }
    void firstRefreshShowsTheZeroRecord() {
        QFETCH(SensorModel, model);
        QFETCH(Rows, expected);
        m_table->Setup(Language::English, model, AccelUnit::G);
        m_table->Refresh(*m_m, model);
        QCOMPARE(shownCells(), expected);
    }

    void refreshShowsTheRowsOfTheModelGroup_data() {
        QTest::addColumn<SensorModel>("model");
        QTest::addColumn<FrequencySource>("source");
        QTest::addColumn<Rows>("expected");
        const QStringList acc{"0.123457", "-1.500000", "9.806650"};
        const QStringList deviceFre{"50.123", "60.500", "70.000"};
        const QStringList peakFre{"12.500", "25.250", "100.063"};
        // Vpp is Max minus Min per axis: 1.25 - (-0.75) = 2.000, 2.5 - 0.25 = 2.250, 10 - 9.5 =
        // 0.500.
        QTest::newRow("acceleration model, device frequencies")
            << SensorModel::TX610B << FrequencySource::Device
            << Rows{acc,
                    {"1.250", "2.500", "10.000"},
                    {"-0.750", "0.250", "9.500"},
                    {"2.000", "2.250", "0.500"},
                    deviceFre};
        // With the spectrum as source the frequency row shows the peak frequencies, not the device
        // frequencies of the record.
        QTest::newRow("acceleration model, spectrum frequencies")
            << SensorModel::TX610A << FrequencySource::Spectrum
            << Rows{acc,
                    {"1.250", "2.500", "10.000"},
                    {"-0.750", "0.250", "9.500"},
                    {"2.000", "2.250", "0.500"},
                    peakFre};
        // The velocity group still shows Max minus Min in row 3, in six decimals; the Min fields
        // themselves are not shown.
        QTest::newRow("velocity model, device frequencies") << SensorModel::TX610D << FrequencySource::Device
                                                            << Rows{acc,
                                                                    {"0.001235", "0.002000", "-0.003100"},
                                                                    {"0.000010", "0.000020", "0.000030"},
                                                                    {"2.000000", "2.250000", "0.500000"},
                                                                    deviceFre};
        QTest::newRow("velocity model, spectrum frequencies")
            << SensorModel::TX610C << FrequencySource::Spectrum
            << Rows{acc,
                    {"0.001235", "0.002000", "-0.003100"},
                    {"0.000010", "0.000020", "0.000030"},
                    {"2.000000", "2.250000", "0.500000"},
                    peakFre};
    }
    void refreshShowsTheRowsOfTheModelGroup() {
        QFETCH(SensorModel, model);
        QFETCH(FrequencySource, source);
        QFETCH(Rows, expected);
        m_table->Setup(Language::English, model, AccelUnit::G);
        m_table->Refresh(*m_m, model); // zeros first, so that every cell has to change
        fillRecord(*m_m);
        // The source may change after the last frame (the chart and the analysis run
        // between frames): the refresh follows the source of its own moment.
        m_m->frequencySource = source;
        m_table->Refresh(*m_m, model);
        QCOMPARE(shownCells(), expected);
        QVERIFY(m_list->updatesEnabled());
        // A refresh with nothing new keeps every text.
        m_table->Refresh(*m_m, model);
        QCOMPARE(shownCells(), expected);
    }

    // The list is painted again only when a text it shows changed.
    void refreshPaintsOnlyWhenATextChanged() {
        // Counts paint events reaching the filtered object and returns false, so painting itself
        // goes on as usual.
        struct PaintCounter : QObject {
            int paints = 0;
            bool eventFilter(QObject*, QEvent* e) override {
                if (e->type() == QEvent::Paint) ++paints;
                return false;
            }
        } counter;
        m_table->Setup(Language::English, SensorModel::TX610A, AccelUnit::G);
        m_list->show();
        // The list must be on screen, or no paint event would be sent at all.
        QVERIFY(QTest::qWaitForWindowExposed(m_list.get()));
        fillRecord(*m_m);
        m_table->Refresh(*m_m, SensorModel::TX610A);
        // Handles the paints from showing and from the first refresh before the counter is
        // installed, so they are not counted.
        QCoreApplication::processEvents();
        // An item view paints its cells on its viewport, so the filter goes there.
        m_list->viewport()->installEventFilter(&counter);

        m_table->Refresh(*m_m, SensorModel::TX610A);
        QCoreApplication::processEvents();
        // The same record gives the same texts, so no repaint is asked for.
        QCOMPARE(counter.paints, 0);

        m_m->record.xMax = 1.5; // one cell changes
        m_table->Refresh(*m_m, SensorModel::TX610A);
        QCoreApplication::processEvents();
        QVERIFY(counter.paints > 0);
        // Row 1 is Max and column 1 is X; 1.5 is written as "1.500".
        QCOMPARE(m_list->item(1, 1)->text(), QStringLiteral("1.500"));
        m_list->viewport()->removeEventFilter(&counter);
    }

    void spectrumViewExtremesGivePeakToPeakEqualToMaximum() {
        m_table->Setup(Language::English, SensorModel::TX610A, AccelUnit::G);
        fillRecord(*m_m);
        m_m->record.xMin = m_m->record.yMin = m_m->record.zMin = 0.0; // as the spectrum redraw leaves them
        m_table->Refresh(*m_m, SensorModel::TX610A);
        const Rows rows = shownCells();
        // Row 2 is Min, all zero here.
        QCOMPARE(rows[2], (QStringList{"0.000", "0.000", "0.000"}));
        // Row 3, Vpp, equals Max minus 0, so it matches row 1.
        QCOMPARE(rows[3], rows[1]);
    }

    void unitSwitchBlanksTheValuesUntilTheNextRefresh() {
        m_table->Setup(Language::English, SensorModel::TX610A, AccelUnit::G);
        fillRecord(*m_m);
        m_table->Refresh(*m_m, SensorModel::TX610A);
        const Rows before = shownCells();

        // Rebuilding for another unit changes the headings at once and empties the value cells.
        m_table->RebuildRows(Language::English, SensorModel::TX610A, AccelUnit::Mps2);
        QCOMPARE(heading(0), QStringLiteral("Value(m/s2)"));
        QVERIFY(valueCellsBlank());

        // The record has not changed, yet every cell has to come back.
        m_table->Refresh(*m_m, SensorModel::TX610A);
        // An unchanged record must still fill every cell again after a rebuild.
        QCOMPARE(shownCells(), before);
    }

    void modelChangeSwitchesHeadingsAtOnceAndCellsAtTheNextRefresh() {
        m_table->Setup(Language::Chinese, SensorModel::TX610A, AccelUnit::G);
        fillRecord(*m_m);
        m_table->Refresh(*m_m, SensorModel::TX610A);
        QCOMPARE(heading(1), QStringLiteral("最大值(g)"));

        // Switching to the velocity group renames rows 1 and 2 at once and blanks every value
        // cell.
        m_table->RebuildRows(Language::Chinese, SensorModel::TX610C, AccelUnit::G);
        QCOMPARE(heading(1), QStringLiteral("速度(m/s)"));
        QCOMPARE(heading(2), QStringLiteral("位移(m)"));
        QVERIFY(valueCellsBlank());

        m_table->Refresh(*m_m, SensorModel::TX610C);
        // Row 1 now shows the velocity fields in six decimals.
        QCOMPARE(shownCells()[1], (QStringList{"0.001235", "0.002000", "-0.003100"}));
        QCOMPARE(shownCells()[3], (QStringList{"2.000000", "2.250000", "0.500000"}));

        // Back to the acceleration group, row 1 shows the maxima again in three decimals.
        m_table->RebuildRows(Language::Chinese, SensorModel::TX610B, AccelUnit::G);
        QCOMPARE(heading(1), QStringLiteral("最大值(g)"));
        m_table->Refresh(*m_m, SensorModel::TX610B);
        QCOMPARE(shownCells()[1], (QStringList{"1.250", "2.500", "10.000"}));
    }

    void layoutFollowsTheListSize() {
        m_table->Setup(Language::English, SensorModel::TX610A, AccelUnit::G);
        fillRecord(*m_m);
        m_m->record.zMax = -123456.0; // a Z text wider than its header
        m_table->Refresh(*m_m, SensorModel::TX610A);

        struct Size {
            int w, h;
        };
        // At 630 x 280: rows 280 / 7 = 40, column 0 210, columns 1 and 2 140 each; at 500 x 213:
        // rows 213 / 7 = 30, column 0 166, columns 1 and 2 111 each.
        for (const Size size : {Size{630, 280}, Size{500, 213}}) {
            m_list->resize(size.w, size.h);
            m_table->Layout();
            QCOMPARE(m_list->m_nRowHeight, size.h / 7);
            for (int row = 0; row < kValueRows; ++row)
                QCOMPARE(m_list->rowHeight(row), size.h / 7);
            QCOMPARE(m_list->columnWidth(0), size.w / 3);
            QCOMPARE(m_list->columnWidth(1), 2 * size.w / 9);
            QCOMPARE(m_list->columnWidth(2), 2 * size.w / 9);
            QVERIFY(m_list->updatesEnabled());
        }
        // Column 3 fits its widest text, which here is a cell, not the header.
        const QFontMetrics metrics(m_list->font());
        int widest = 0;
        for (int row = 0; row < kValueRows; ++row)
            widest = std::max(widest, metrics.horizontalAdvance(m_list->item(row, 3)->text()));
        // The Z text "-123456.000" is wider than the header " Z ", so the cell sets the width.
        QVERIFY2(m_list->columnWidth(3) >= widest, qPrintable(QString::number(m_list->columnWidth(3))));
        QVERIFY(m_list->columnWidth(3) >= m_list->horizontalHeader()->sectionSizeHint(3));

        // With short texts it takes the width the other columns leave, at least its header.
        m_m->record.zMax = m_m->record.zMin = 0.0;
        m_table->Refresh(*m_m, SensorModel::TX610A);
        m_table->Layout();
        // With no frame and the last size, 500 - 166 - 111 - 111 = 112 pixels are left for column
        // 3.
        const int rest = m_list->contentsRect().width() - m_list->columnWidth(0) - m_list->columnWidth(1) -
                         m_list->columnWidth(2);
        QCOMPARE(m_list->columnWidth(3), std::max(rest, m_list->horizontalHeader()->sectionSizeHint(3)));
    }

    void numbersKeepTheirDecimalPointUnderAGermanLocale() {
        // Copied to a std::string because the text setlocale returns may be overwritten by a later
        // setlocale call.
        const std::string oldCLocale = std::setlocale(LC_ALL, nullptr);
        const QLocale oldQtLocale;
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        bool germanC = false;
        // The German C locale goes by different names on different systems; the first one accepted
        // is used.
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE"})
            if (std::setlocale(LC_ALL, name) != nullptr) {
                germanC = true;
                break;
            }
        if (germanC) {
            // The premise: the C library itself would write a comma here.
            char probe[16];
            std::snprintf(probe, sizeof probe, "%.3f", 1.5);
            // Confirms the C library really writes a comma under this locale, so the later checks
            // prove something.
            QCOMPARE(QString::fromLatin1(probe), QStringLiteral("1,500"));
        } else {
            qInfo("No German C library locale on this machine; Qt's default locale is German, and the "
                  "texts are made without any locale by design.");
        }

        m_table->Setup(Language::English, SensorModel::TX610D, AccelUnit::G);
        fillRecord(*m_m); // the measurement's own texts are made under this locale too
        m_table->Refresh(*m_m, SensorModel::TX610D);
        const Rows rows = shownCells();
        // Both locales are restored before the comparisons below, because a failing QCOMPARE
        // returns from the function and would leave them German for the next tests.
        std::setlocale(LC_ALL, oldCLocale.c_str());
        QLocale::setDefault(oldQtLocale);

        // Points, not commas, in the acceleration, Vpp and frequency rows show that neither the C
        // nor the Qt locale reached the texts.
        QCOMPARE(rows[0], (QStringList{"0.123457", "-1.500000", "9.806650"}));
        QCOMPARE(rows[3], (QStringList{"2.000000", "2.250000", "0.500000"}));
        QCOMPARE(rows[4], (QStringList{"50.123", "60.500", "70.000"}));
    }
};

// QTEST_MAIN makes the QApplication that the list widget needs.
QTEST_MAIN(ValueTableTest)
#include "valuetable_test.moc"
