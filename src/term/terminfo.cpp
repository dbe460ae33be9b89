/*
 * Reads a terminal's control sequences out of the terminfo database and expands the parametrised
 * ones into bytes ready to send. LoadTermCaps copies everything into a plain TermCaps while
 * holding a lock, then fills the gaps from XtermCaps, so its result no longer depends on the
 * library. TParm is a small stack machine over such strings; it takes no lock and keeps nothing
 * between calls, so it can run on any thread.
 */
#include "term/terminfo.h"

#include <curses.h>
#include <term.h>

#include <mutex>
#include <vector>

// term.h defines macros named after every capability; none may leak further.
#undef clear
#undef columns
#undef lines

namespace bl::term {
namespace {

// Held from setupterm to del_curterm, because the tiget lookups read whichever terminal is
// current.
std::mutex g_tinfo_mu;

// Drops delay marks: "\x1b[H$<50>" becomes "\x1b[H". A "$<" without a closing ">" is kept as
// ordinary text.
std::string StripPadding(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '$' && i + 1 < s.size() && s[i + 1] == '<') {
      size_t end = s.find('>', i + 2);
      if (end != std::string::npos) {
        i = end;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string Str(const char* cap) {
  char* v = tigetstr(const_cast<char*>(cap));
  // tigetstr gives null for a capability the terminal lacks and -1 for a name that is no string
  // capability; both become an empty string, which Complete can fill later.
  if (v == nullptr || v == reinterpret_cast<char*>(-1)) return {};
  return StripPadding(v);
}

bool Flag(const char* cap) {
  return tigetflag(const_cast<char*>(cap)) > 0;
}

void Complete(std::string& field, const std::string& fallback) {
  if (field.empty()) field = fallback;
}

}  // namespace

TermCaps XtermCaps() {
  TermCaps c;
  c.name = "xterm";
  c.enter_ca = "\x1b[?1049h";
  c.exit_ca = "\x1b[?1049l";
  c.clear = "\x1b[H\x1b[2J";
  c.cup = "\x1b[%i%p1%d;%p2%dH";
  c.cuf = "\x1b[%p1%dC";
  c.civis = "\x1b[?25l";
  c.cnorm = "\x1b[?25h";
  c.sgr0 = "\x1b[m";
  c.bold = "\x1b[1m";
  c.dim = "\x1b[2m";
  c.italic = "\x1b[3m";
  c.underline = "\x1b[4m";
  c.reverse = "\x1b[7m";
  // Three ranges share one string: 3 gives "\x1b[33m", 12 gives "\x1b[94m" (12 - 8 = 4) and 200
  // gives "\x1b[38;5;200m".
  c.setaf = "\x1b[%?%p1%{8}%<%t3%p1%d%e%p1%{16}%<%t9%p1%{8}%-%d%e38;5;%p1%d%;m";
  c.setab = "\x1b[%?%p1%{8}%<%t4%p1%d%e%p1%{16}%<%t10%p1%{8}%-%d%e48;5;%p1%d%;m";
  c.colors = 256;
  return c;
}

Result<TermCaps> LoadTermCaps(const std::string& name) {
  if (name.empty()) return Error::New("term: the terminal type is not set (TERM is empty)");
  TermCaps c;
  c.name = name;
  {
    std::lock_guard lock(g_tinfo_mu);
    int err = 0;
    // A private terminal, so the program's own curses state (if any) stays.
    TERMINAL* saved = cur_term;
    // With &err given, setupterm reports a failure instead of ending the program.
    if (setupterm(name.c_str(), -1, &err) != OK) {
      set_curterm(saved);
      return Errorf("term: unknown terminal type \"{}\"", name);
    }
    c.enter_ca = Str("smcup");
    c.exit_ca = Str("rmcup");
    c.clear = Str("clear");
    c.cup = Str("cup");
    c.cuf = Str("cuf");
    c.civis = Str("civis");
    c.cnorm = Str("cnorm");
    c.sgr0 = Str("sgr0");
    c.bold = Str("bold");
    c.dim = Str("dim");
    c.italic = Str("sitm");
    c.underline = Str("smul");
    c.reverse = Str("rev");
    c.setaf = Str("setaf");
    c.setab = Str("setab");
    c.colors = tigetnum(const_cast<char*>("colors"));
    c.truecolor = Flag("RGB") || Flag("Tc");
    TERMINAL* mine = cur_term;
    // The earlier terminal must be current again before ours is freed; the strings in c are copies
    // and outlive it.
    set_curterm(saved);
    del_curterm(mine);
  }
  // Whatever the description lacks, xterm's sequences stand in for: the
  // screen cannot work without moving the cursor, and every terminal the
  // program meets understands them.
  TermCaps x = XtermCaps();
  Complete(c.enter_ca, x.enter_ca);
  Complete(c.exit_ca, x.exit_ca);
  Complete(c.clear, x.clear);
  Complete(c.cup, x.cup);
  Complete(c.cuf, x.cuf);
  Complete(c.civis, x.civis);
  Complete(c.cnorm, x.cnorm);
  Complete(c.sgr0, x.sgr0);
  Complete(c.bold, x.bold);
  Complete(c.dim, x.dim);
  Complete(c.italic, x.italic);
  Complete(c.underline, x.underline);
  Complete(c.reverse, x.reverse);
  // Also covers the negative result tigetnum gives when the number is absent.
  if (c.colors < 8) c.colors = 8;
  // Replaced as a pair, so that foreground and background come from the same source.
  if (c.setaf.empty() || c.setab.empty()) {
    c.setaf = x.setaf;
    c.setab = x.setab;
  }
  return c;
}

// Walks cap once: plain bytes are copied, % operators work on an integer stack. With xterm's cup,
// {4, 9} gives "\x1b[5;10H", since %i turns the zero-based values into one-based ones. Missing
// parameters read as 0 and those past the ninth are ignored.
std::string TParm(std::string_view cap, std::initializer_list<int> params) {
  int p[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
  size_t k = 0;
  for (int v : params) {
    if (k < 9) p[k++] = v;
  }
  std::vector<int> stack;
  int vars[52] = {};
  auto pop = [&]() -> int {
    // A malformed string that pops too much gets zeros instead of failing.
    if (stack.empty()) return 0;
    int v = stack.back();
    stack.pop_back();
    return v;
  };
  std::string out;
  // Skips to the matching %e (when stop_at_else) or %; at this nesting level.
  auto skip = [&](size_t& i, bool stop_at_else) {
    int depth = 0;
    while (i < cap.size()) {
      if (cap[i] != '%' || i + 1 >= cap.size()) {
        ++i;
        continue;
      }
      char op = cap[i + 1];
      i += 2;
      if (op == '?') {
        // An inner conditional has its own %e and %;, which must not end the skip.
        ++depth;
      } else if (op == ';') {
        if (depth == 0) return;
        --depth;
      } else if (op == 'e' && depth == 0 && stop_at_else) {
        return;
      }
    }
  };
  size_t i = 0;
  while (i < cap.size()) {
    char ch = cap[i++];
    if (ch == '$' && i < cap.size() && cap[i] == '<') {
      size_t end = cap.find('>', i);
      if (end != std::string_view::npos) {
        i = end + 1;
        continue;
      }
    }
    if (ch != '%' || i >= cap.size()) {
      out += ch;
      continue;
    }
    char op = cap[i++];
    switch (op) {
      case '%': out += '%'; break;
      case 'p':
        if (i < cap.size() && cap[i] >= '1' && cap[i] <= '9') stack.push_back(p[cap[i++] - '1']);
        break;
      case 'P':
      case 'g': {
        if (i >= cap.size()) break;
        char v = cap[i++];
        int idx = v >= 'a' && v <= 'z' ? v - 'a' : (v >= 'A' && v <= 'Z' ? 26 + v - 'A' : -1);
        if (idx < 0) break;
        if (op == 'P') {
          vars[idx] = pop();
        } else {
          stack.push_back(vars[idx]);
        }
        break;
      }
      case '\'':
        if (i < cap.size()) stack.push_back(static_cast<unsigned char>(cap[i++]));
        if (i < cap.size() && cap[i] == '\'') ++i;
        break;
      case '{': {
        int v = 0;
        while (i < cap.size() && cap[i] >= '0' && cap[i] <= '9') v = v * 10 + (cap[i++] - '0');
        if (i < cap.size() && cap[i] == '}') ++i;
        stack.push_back(v);
        break;
      }
      case 'i':
        ++p[0];
        ++p[1];
        break;
      case 'l':
        pop();
        stack.push_back(0);
        break;
      case '+':
      case '-':
      case '*':
      case '/':
      case 'm':
      case '&':
      case '|':
      case '^':
      case '=':
      case '<':
      case '>':
      case 'A':
      case 'O': {
        // The right operand was pushed last, so it comes off first: 12 then 8 with %- gives 4.
        int b = pop();
        int a = pop();
        int r = 0;
        switch (op) {
          case '+': r = a + b; break;
          case '-': r = a - b; break;
          case '*': r = a * b; break;
          case '/': r = b ? a / b : 0; break;
          case 'm': r = b ? a % b : 0; break;
          case '&': r = a & b; break;
          case '|': r = a | b; break;
          case '^': r = a ^ b; break;
          case '=': r = a == b; break;
          case '<': r = a < b; break;
          case '>': r = a > b; break;
          case 'A': r = a && b; break;
          case 'O': r = a || b; break;
        }
        stack.push_back(r);
        break;
      }
      case '!': stack.push_back(!pop()); break;
      case '~': stack.push_back(~pop()); break;
      case 'c': out += static_cast<char>(pop()); break;
      case '?': break;
      case 't':
        // False: continue after the matching %e, where an else-if chain puts its next condition.
        // True: run on until the %e case skips to the end.
        if (!pop()) skip(i, true);
        break;
      case 'e': skip(i, false); break;
      case ';': break;
      default: {
        // %[[:]flags][width[.precision]][doxXs]
        size_t j = i - 1;
        // The colon keeps a flag such as - from being read as the subtraction operator, as in
        // %:-3d.
        if (cap[j] == ':') ++j;
        std::string conversion = "%";
        while (j < cap.size() && std::string_view("-+# 0123456789.").find(cap[j]) != std::string_view::npos) {
          conversion += cap[j++];
        }
        if (j >= cap.size()) {
          i = j;
          break;
        }
        char conv = cap[j++];
        i = j;
        if (conv != 'd' && conv != 'o' && conv != 'x' && conv != 'X' && conv != 's') break;
        // The stack holds only integers, so %s prints its number like %d.
        if (conv == 's') conv = 'd';
        conversion += conv;
        char buf[64];
        int n = std::snprintf(buf, sizeof buf, conversion.c_str(), pop());
        // snprintf returns the length it wanted, which a wide field can push past buf; the clamp
        // keeps append inside it.
        if (n > 0) out.append(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
        break;
      }
    }
  }
  return out;
}

}  // namespace bl::term
