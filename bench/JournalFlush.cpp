// The cost of flushing journal lines into the window's journal view, per line, against the text
// document the window used before (QPlainTextEdit through TRichEditView), in one run.
//   bench_journal_flush [lines per flush] [flushes]
// Runs offscreen by default; both views are shown, at the window's journal size, and painted after
// every flush as the tick leaves them.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include <QApplication>
#include <QPlainTextEdit>

#include "LogView.h"
#include "RichEditView.h"
#include "Richlogclass.h"

namespace {

struct Figure {
    double PerLineUs = 0;     // the flush alone, per line
    double WorstFlushMs = 0;  // the longest flush
    double PaintMs = 0;       // the paint after a flush, on average
};

// Queues `perFlush` lines like a busy rule's data lines, flushes them into the view and lets the view
// paint, `flushes` times; the flush's time per line, and the paint's per flush (a tick paints once,
// however many lines it brought).
Figure Measure(IJournalView& view, int perFlush, int flushes, bool longLines) {
    RELog log;
    log.SetQueueLimit(std::size_t{1} << 30);
    log.ArchiveEnabled = false;
    log.PageLines = TJournalView::MaxLines;
    log.PageChars = static_cast<std::int32_t>(TJournalView::MaxChars);
    log.SetView(&view);
    const MString shortLine = u"Srv 5001->Srv 5002: 01030000000A";
    const MString longLine = u"Srv 5001->Srv 5002: " + MString(std::u16string(2 * 1024, u'A'));
    Figure figure;
    double total = 0, paint = 0;
    for (int f = 0; f < flushes; ++f) {
        for (int i = 0; i < perFlush; ++i) log.AddLine(0x00A000, longLines ? longLine : shortLine);
        const auto start = std::chrono::steady_clock::now();
        log.Flush();
        const auto flushed = std::chrono::steady_clock::now();
        QCoreApplication::processEvents();  // the view settles its scroll range and paints, as after a tick
        const auto painted = std::chrono::steady_clock::now();
        const double ms = std::chrono::duration<double, std::milli>(flushed - start).count();
        total += ms;
        paint += std::chrono::duration<double, std::milli>(painted - flushed).count();
        if (ms > figure.WorstFlushMs) figure.WorstFlushMs = ms;
    }
    log.SetView(nullptr);
    figure.PerLineUs = total * 1000.0 / (static_cast<double>(perFlush) * flushes);
    figure.PaintMs = paint / flushes;
    return figure;
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const int perFlush = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int flushes = argc > 2 ? std::atoi(argv[2]) : 50;
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QApplication application(qtArgc, qtArgv);

    std::printf("journal flush, %d lines a flush, %d flushes, views shown at 632 x 380 and painted\n", perFlush,
                flushes);
    std::printf("%-28s %14s %15s %12s %14s %15s %12s\n", "view", "short us/line", "short worst ms",
                "short paint", "2 KiB us/line", "2 KiB worst ms", "2 KiB paint");
    Figure ours[2], before[2];
    for (int kind = 0; kind < 2; ++kind) {
        {
            TJournalView view;
            view.resize(632, 380);
            view.show();
            ours[kind] = Measure(view, perFlush, kind == 0 ? flushes : flushes / 5, kind == 1);
        }
        {
            QPlainTextEdit edit;
            edit.setReadOnly(true);
            edit.setUndoRedoEnabled(false);
            edit.resize(632, 380);
            edit.show();
            TRichEditView view(&edit);
            before[kind] = Measure(view, perFlush, kind == 0 ? flushes : flushes / 5, kind == 1);
        }
    }
    const auto row = [](const char* name, const Figure* f) {
        std::printf("%-28s %14.3f %15.2f %9.2f ms %14.3f %15.2f %9.2f ms\n", name, f[0].PerLineUs, f[0].WorstFlushMs,
                    f[0].PaintMs, f[1].PerLineUs, f[1].WorstFlushMs, f[1].PaintMs);
    };
    row("TJournalView (ring)", ours);
    row("QPlainTextEdit (document)", before);
    std::printf("ratio ring/document: short lines %.3f, 2 KiB lines %.3f; goal <= 0.5 us per short line: %s\n",
                ours[0].PerLineUs / before[0].PerLineUs, ours[1].PerLineUs / before[1].PerLineUs,
                ours[0].PerLineUs <= 0.5 ? "met" : "NOT met");
    return 0;
}
