#include "ui/prompt.h"

#include <atomic>

#include "tui/application.h"
#include "tui/flex.h"
#include "tui/form.h"
#include "tui/text_view.h"

namespace bl::ui {

const Error ErrPasswordEntryCancelled = Error::New("password entry cancelled");

Result<std::string> PromptPassword(const Context& ctx, std::string_view label, std::shared_ptr<term::Screen> screen) {
  tui::Application app;
  if (screen) app.SetScreen(std::move(screen));
  // Set from the loop (buttons, Ctrl-C) and from whichever thread cancels
  // the run context.
  std::atomic<bool> cancelled{false};
  auto abandon = [&] {
    cancelled.store(true);
    app.Stop();
  };

  auto title = std::make_shared<tui::TextView>();
  title->SetText("brassleaf");
  auto form = std::make_shared<tui::Form>();
  form->AddPasswordField(std::string(label), "", 40, U'*');
  form->AddButton("Continue", [&] { app.Stop(); });
  form->AddButton("Cancel", abandon);
  auto hint = std::make_shared<tui::TextView>();
  hint->SetText("Used for this session only. Use HTTPS if the server is remote.");

  auto root = std::make_shared<tui::Flex>(tui::Flex::Direction::kVertical);
  root->AddItem(title, 1, 0, false);
  root->AddItem(form, 0, 1, true);
  root->AddItem(hint, 1, 0, false);
  app.SetRoot(root, true);
  app.SetFocus(root);
  app.SetInputCapture([&](const term::KeyEvent& ev) -> std::optional<term::KeyEvent> {
    if (ev.IsCtrl('c')) {
      abandon();
      return std::nullopt;
    }
    return ev;
  });

  Error err;
  {
    // A signal cancels the run context; the prompt must give the terminal
    // back then instead of waiting for a key.
    OnCancelScope watch(ctx, abandon);
    err = app.Run();
  }
  if (err) return err;
  auto field = std::dynamic_pointer_cast<tui::InputField>(form->GetFormItem(0));
  std::string text = field ? field->GetText() : std::string();
  if (cancelled.load() || text.empty()) return ErrPasswordEntryCancelled;
  return text;
}

}  // namespace bl::ui
