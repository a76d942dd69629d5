// What a double-click on kelvor without a list offers: to make the list of
// the images under data, and then to convert them.
#pragma once

/// Writes `question` and waits for one key at the console: y (in either
/// case) is yes; any other key, and the end of input, is no. The answer
/// shows after the question.
bool ask(const char* question);

/// Where kelvor.lst is missing and a person started kelvor in a window of
/// its own: says how many images are under data and offers to list them,
/// and makes the list when asked to. True when the list is made.
bool offer_to_make_list();
