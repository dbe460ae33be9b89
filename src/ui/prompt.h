// The full-screen prompt for one secret (a password or an API key): every
// typed character shows as an asterisk; Continue returns what was typed,
// Cancel, Ctrl-C or the end of the run context abandon it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "term/screen.h"

namespace bl::ui {

// "password entry cancelled": the prompt was abandoned, or left empty.
extern const Error ErrPasswordEntryCancelled;

// Shows the prompt with label in front of the field (the caller brings its
// own ": ") until the user is done. Returns the text exactly as typed, never
// empty; ErrPasswordEntryCancelled; or the screen's error when it could not
// start. screen: where to draw; null opens the terminal.
Result<std::string> PromptPassword(const Context& ctx, std::string_view label,
                                   std::shared_ptr<term::Screen> screen = nullptr);

}  // namespace bl::ui
