#pragma once

class TfrmMain;

// The main window as designed. Its controls are rows of data, one a control (kind, name, parent, designed
// place, anchors, caption, keyboard order and the few properties some of them set), and one loop reads
// them: it creates, names and sets up each control, places and anchors it on its parent, fills the window's
// field for it and sets the keyboard order.
class TMainLayout {
public:
    // One control as designed; defined next to the table.
    struct Row;

    // Gives window its caption, font and designed size and creates all of its controls.
    static void build(TfrmMain& window);
    // Puts the transfer's progress display on the window, in the free strip beside the title, where it covers
    // none of the designed controls; it stretches with the window's width.
    static void addTransferProgress(TfrmMain& window);

private:
    static const Row Rows[];
};
