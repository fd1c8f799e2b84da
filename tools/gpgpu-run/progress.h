#pragma once

// The progress of a long iterated run, on standard error when it is a
// terminal (and nowhere otherwise): the pass, passes a second and the time
// left, redrawn in place a few times a second and cleared at the end.

// Starts counting `passes` passes. Returns whether the line will show: only
// when there are two or more and standard error is a terminal.
bool startProgress(int passes);

// After each finished pass (1 first): redraws the line when it is due.
void showProgress(int pass);

// Clears the line, if one is shown, so that another line can be printed;
// the next due redraw shows it again.
void hideProgress();

// Clears the line and shows no more.
void endProgress();
