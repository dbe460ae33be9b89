// A small library on the fake server: two index groups, an artist with two
// albums, an album of three songs, two playlists and a search.
#pragma once

#include <fmt/format.h>

#include <map>
#include <string>

#include "harness.h"

namespace bl::ui::testing {

// Registers canned JSON replies on a FakeServer so that the UI can browse from artists to albums
// to songs, open playlists and search. The payloads are bare JSON members such as "artists":{...},
// which Envelope sets behind the status fields with a comma. Requests for a single artist, album
// or playlist go through ServeByID, so the IDs in one reply are the keys of the next: ar1 lists
// al1, and al1 lists s1 to s3.
inline std::string Envelope(const std::string& payload) {
  return R"({"subsonic-response":{"status":"ok","version":"1.16.1")" +
         (payload.empty() ? std::string() : "," + payload) + "}}";
}

// Serves path with the payload that its "id" parameter picks; an unknown ID
// gets the server's "not found" error.
inline void ServeByID(FakeServer& s, const std::string& path, std::map<std::string, std::string> by_id) {
  // The map is captured by copy because the handler runs long after the caller's map is gone.
  s.Handle(path, [by_id](const httplib::Request& req, httplib::Response& res) {
    auto it = by_id.find(req.get_param_value("id"));
    if (it == by_id.end()) {
      res.set_content(FakeServer::FailedBody(70, "not found"), "application/json");
      return;
    }
    res.set_content(Envelope(it->second), "application/json");
  });
}

// The strings go in unescaped, so they must not hold double quotes or backslashes. The doubled
// braces are fmt's way of writing one literal brace.
inline std::string SongJSON(const std::string& id, const std::string& title, const std::string& artist,
                            const std::string& album, int seconds) {
  return fmt::format(R"({{"id":"{}","title":"{}","artist":"{}","album":"{}","duration":{}}})", id, title, artist, album,
                     seconds);
}

constexpr char kArtists[] = R"("artists":{"index":[
  {"name":"A","artist":[{"id":"ar1","name":"Air"},{"id":"ar2","name":"Aphex Twin"}]},
  {"name":"B","artist":[{"id":"ar3","name":"Björk"}]}]})";

// Holds edge cases next to the plain ones: ar3 has no album member at all, al2 has an empty song
// list and year 0, and s9 lasts 3725 seconds, which is 1:02:05.
inline void ServeLibrary(FakeServer& s) {
  s.ReplyOK("/rest/getArtists", kArtists);
  ServeByID(s, "/rest/getArtist",
            {{"ar1", R"("artist":{"id":"ar1","name":"Air","album":[
                {"id":"al1","name":"Moon Safari","artist":"Air","year":1998},
                {"id":"al2","name":"Talkie","artist":"Air","year":0}]})"},
             {"ar2", R"("artist":{"id":"ar2","name":"Aphex Twin","album":[
                {"id":"al3","name":"Blue","artist":"Aphex Twin","year":1999}]})"},
             {"ar3", R"("artist":{"id":"ar3","name":"Björk"})"}});
  ServeByID(s, "/rest/getAlbum",
            {{"al1", R"("album":{"id":"al1","name":"Moon Safari","artist":"Air","song":[)" +
                         SongJSON("s1", "La Femme d'Argent", "Air", "Moon Safari", 428) + "," +
                         SongJSON("s2", "Sexy Boy", "Air", "Moon Safari", 298) + "," +
                         SongJSON("s3", "All I Need", "Air", "Moon Safari", 268) + "]}"},
             {"al2", R"("album":{"id":"al2","name":"Talkie","artist":"Air","song":[]})"},
             {"al3", R"("album":{"id":"al3","name":"Blue","artist":"Aphex Twin","song":[)" +
                         SongJSON("s9", "Long", "Aphex Twin", "Blue", 3725) + "]}"}});
  s.ReplyOK("/rest/getPlaylists", R"("playlists":{"playlist":[
    {"id":"pl1","name":"Morning","songCount":12},
    {"id":"pl2","name":"Evening","songCount":1}]})");
  // Songs m1 to m11 last 60 to 660 seconds, 3960 in sum. The playlist declares a songCount of 12
  // over these eleven entries, so the two counts can be told apart.
  std::string eleven;
  for (int i = 1; i <= 11; i++) {
    if (i > 1) eleven += ",";
    eleven += SongJSON(fmt::format("m{}", i), fmt::format("Tune {}", i), "Various", "Mix", 60 * i);
  }
  ServeByID(s, "/rest/getPlaylist",
            {{"pl1", R"("playlist":{"id":"pl1","name":"Morning","songCount":12,"entry":[)" + eleven + "]}"},
             {"pl2", R"("playlist":{"id":"pl2","name":"Evening","entry":[)" +
                         SongJSON("s2", "Sexy Boy", "Air", "Moon Safari", 298) + "]}"}});
  // Seven hits of 59 seconds each. The IDs ar9, al8 and al9 are in none of the maps above, so
  // opening one of them gets the "not found" error.
  std::string seven;
  for (int i = 1; i <= 7; i++) {
    if (i > 1) seven += ",";
    seven += SongJSON(fmt::format("r{}", i), fmt::format("Rain {}", i), "Storm", "Weather", 59);
  }
  s.ReplyOK("/rest/search3", R"("searchResult3":{"artist":[{"id":"ar9","name":"Storm"}],
    "album":[{"id":"al8","name":"Weather"},{"id":"al9","name":"Clouds"}],"song":[)" +
                                 seven + "]}");
}

}  // namespace bl::ui::testing
