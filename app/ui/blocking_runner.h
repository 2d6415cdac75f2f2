// Awaited device and network operations run off the GUI thread: the window keeps painting and takes posted
// messages and timers, while user input is dropped and the wait cursor shows. What must reach the window
// (a close, a press) waits here until it takes input again.
#pragma once

#include <functional>

class QObject;

// Runs op on a worker thread and waits for it in a local event loop; returns op's result. Without a
// QApplication, or when called from another thread than the GUI thread, op simply runs here.
int RunBlocking(const std::function<int()>& op);
// True while a RunBlocking wait is in progress on the GUI thread.
bool IsBlocking();

// True when the window takes the user's input: no RunBlocking wait, no modal dialog or message box, no
// popup menu.
bool TakesInput();
// Runs fn from the event loop once TakesInput() (looked at every 20 ms); dropped when context goes.
void WhenTakesInput(QObject* context, std::function<void()> fn);
// Cancels what waits for the user: menus, then dialogs and message boxes.
void CancelWaitingForUser();
// The main window's close, for a quit signal and for the demo's end: what waits for the user is cancelled,
// and close runs from the event loop once the cancelled dialogs' loops and a device operation in progress
// have ended; a box shown meanwhile (the error of a failed connect) is cancelled too. Dropped when context
// goes.
void CloseWhenInputTaken(QObject* context, std::function<void()> close);
