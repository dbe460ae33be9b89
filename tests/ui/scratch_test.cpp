/*
 * Prints the focused pane, the current tree node, the status row and the whole screen while an
 * artist is opened from a canned library; it expects nothing itself, and one name holds "[red]" to
 * see how tag-like text is drawn.
 */
#include "harness.h"
namespace bl::ui::testing {
TEST(Scratch, Show) {
  Harness h(100, 24);
  h.server.ReplyOK("/rest/getArtists", R"("artists":{"index":[{"name":"A","artist":[{"id":"ar1","name":"Air"},{"id":"ar2","name":"Ane [red]X[-]"}]},{"name":"B","artist":[{"id":"ar3","name":"Bjork"}]}]})");
  h.server.ReplyOK("/rest/getArtist", R"("artist":{"id":"ar1","name":"Air","album":[{"id":"al1","name":"Moon Safari","year":1998,"artist":"Air"},{"id":"al2","name":"Talkie","artist":"Air"}]})");
  h.Start();
  h.WaitStatus("0 playlists");
  std::cout << (int)h.OnLoop([&]{ return h.ui->FocusedPane(); }) << " " << h.OnLoop([&]{ return h.ui->tree().GetCurrentNode()->GetText(); }) << "\n";
  h.Key(term::Key::kEnter);
  std::cout << h.StatusRow() << "\n";
  h.WaitShown("Moon");
  std::cout << h.Text();
}
}
