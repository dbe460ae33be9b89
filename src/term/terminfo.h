// What the screen uses of a terminal description, read once from the
// terminfo database (whose library keeps global state and must not be used
// from several threads) and completed with xterm's sequences where the
// description has none.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/result.h"

namespace bl::term {

struct TermCaps {
  std::string name;
  std::string enter_ca;  // smcup: alternate screen
  std::string exit_ca;   // rmcup
  std::string clear;     // clear the screen, cursor home
  std::string cup;       // cursor to row %p1, column %p2 (parametrised)
  std::string cuf;       // cursor right %p1 columns (parametrised)
  std::string civis;     // hide cursor
  std::string cnorm;     // show cursor
  std::string sgr0;      // all attributes and colours off
  std::string bold;
  std::string dim;
  std::string italic;
  std::string underline;
  std::string reverse;
  std::string setaf;  // foreground colour %p1 (parametrised)
  std::string setab;  // background colour %p1 (parametrised)
  int colors = 8;
  bool truecolor = false;  // the description's RGB or Tc flag
};

// The description of the named terminal. Fails when the database has no
// such entry.
Result<TermCaps> LoadTermCaps(const std::string& name);

// xterm's own sequences, used for whatever a description lacks.
TermCaps XtermCaps();

// Expands a parametrised capability (terminfo's % language) with the given
// parameters; padding marks ($<..>) are dropped.
std::string TParm(std::string_view cap, std::initializer_list<int> params);

}  // namespace bl::term
