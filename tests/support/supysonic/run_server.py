"""Starts a self-contained supysonic for the tests and the demo.

    run_server.py --state-dir DIR (--library DIR | --make-library DIR) [options]

Everything supysonic keeps (configuration, database, caches, its temporary
files) lives in the state directory; nothing is read from or written to
$HOME, /etc or /tmp/supysonic. The library is scanned, two users and their
playlists are created, then the app is served on 127.0.0.1 behind the token
middleware. Once it answers, one JSON object describing it is printed on
stdout (url, credentials, playlist ids); it then serves until SIGTERM/SIGINT
or until the process that started it goes away.
"""

import argparse
import json
import logging
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
# The helpers live in the source tree; keep it free of bytecode caches.
sys.dont_write_bytecode = True


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--state-dir", required=True)
    g = p.add_mutually_exclusive_group(required=True)
    g.add_argument("--library", help="an existing music folder to scan")
    g.add_argument(
        "--make-library", help="generate the synthetic library into this folder first"
    )
    p.add_argument("--port", type=int, default=0, help="0 picks a free port")
    p.add_argument("--user", default="alice")
    p.add_argument("--password", default="wonderland-42")
    p.add_argument("--other-user", default="bob")
    p.add_argument("--other-password", default="builder-7")
    p.add_argument("--api-key", default="test-api-key-0123456789")
    p.add_argument("--request-log", default="")
    p.add_argument(
        "--info-file",
        default="",
        help="also write the description as key<TAB>value lines here, before "
        "the JSON line goes out",
    )
    p.add_argument(
        "--cleanup",
        default="",
        help="a directory to remove when the parent goes away (the caller "
        "can no longer do it then)",
    )
    p.add_argument(
        "--watch-parent",
        type=int,
        default=0,
        help="exit when this process id is no longer our parent",
    )
    return p.parse_args()


def write_config(state):
    cache = os.path.join(state, "cache")
    os.makedirs(cache, exist_ok=True)
    conf = os.path.join(state, "supysonic.conf")
    with open(conf, "w", encoding="utf-8") as f:
        f.write(
            "[base]\n"
            "database_uri = sqlite:///{db}\n"
            "scanner_extensions = mp3 flac\n"
            "[webapp]\n"
            "cache_dir = {cache}\n"
            "log_level = WARNING\n"
            "mount_webui = no\n"
            "[daemon]\n"
            "socket = {sock}\n"
            "run_watcher = no\n"
            "[transcoding]\n"
            "transcoder = /usr/bin/python3 {tc} %srcpath %outfmt %outrate\n"
            "default_transcode_target = mp3\n".format(
                db=os.path.join(state, "supysonic.db"),
                cache=cache,
                sock=os.path.join(state, "supysonic.sock"),
                tc=os.path.join(HERE, "transcode.py"),
            )
        )
    return conf


def seed(config, library, args):
    """Scans the library and creates users and playlists; returns the ids."""
    from pony.orm import db_session, select

    from supysonic.db import Playlist, Track, User
    from supysonic.managers.folder import FolderManager
    from supysonic.managers.user import UserManager
    from supysonic.scanner import Scanner

    with db_session:
        UserManager.add(args.user, args.password, admin=False)
        UserManager.add(args.other_user, args.other_password, admin=False)
        FolderManager.add("music", library)

    scanner = Scanner(extensions=config.BASE["scanner_extensions"].split(" "))
    scanner.queue_folder("music")
    scanner.run()
    stats = scanner.stats()
    if stats.errors:
        raise RuntimeError("scan errors: " + ", ".join(stats.errors))

    with db_session:
        tracks = select(t for t in Track).order_by(lambda t: (t.path))[:]
        if len(tracks) < 3:
            raise RuntimeError("the scan found only {} tracks".format(len(tracks)))
        me = User.get(name=args.user)
        other = User.get(name=args.other_user)
        # The user's own playlist holds the first album's tracks, the public
        # one of the other user the last two tracks (the odd titles).
        own = Playlist(user=me, name="Road trip", public=False)
        for t in tracks[:3]:
            own.add(t)
        shared = Playlist(user=other, name="Shared tones", public=True)
        for t in tracks[-2:]:
            shared.add(t)
        # Private playlists of other users must not be listed.
        Playlist(user=other, name="Bob private", public=False).add(tracks[0])
        # Song ids by path inside the library, so callers can find the
        # server's id of a generated file without searching.
        songs = {os.path.relpath(t.path, library): str(t.id) for t in tracks}
        return (
            {"id": str(own.id), "name": own.name},
            {"id": str(shared.id), "name": "[{}] {}".format(other.name, shared.name)},
            songs,
        )


def watch_parent(ppid, cleanup):
    """Ends the process when the one that started it is gone, so a killed
    test never leaves a server behind."""
    while True:
        if os.getppid() != ppid:
            if cleanup:
                shutil.rmtree(cleanup, ignore_errors=True)
            os.kill(os.getpid(), signal.SIGTERM)
            time.sleep(2)
            os._exit(3)
        time.sleep(0.3)


def main():
    args = parse_args()
    state = os.path.abspath(args.state_dir)
    os.makedirs(state, exist_ok=True)
    # Anything that falls back to the temporary directory stays inside the
    # state directory too.
    tmp = os.path.join(state, "tmp")
    os.makedirs(tmp, exist_ok=True)
    os.environ["TMPDIR"] = tmp

    if args.watch_parent:
        threading.Thread(
            target=watch_parent, args=(args.watch_parent, args.cleanup), daemon=True
        ).start()

    library = args.library
    if args.make_library:
        library = os.path.abspath(args.make_library)
        if not os.path.exists(os.path.join(library, "manifest.tsv")):
            script = os.path.join(os.path.dirname(HERE), "make_library.sh")
            subprocess.run(["bash", script, library], check=True, stdout=sys.stderr)
    library = os.path.abspath(library)

    conf = write_config(state)

    import supysonic.config
    from supysonic.config import IniConfig
    from supysonic.db import init_database, release_database

    config = IniConfig([conf])
    supysonic.config.current_config = config
    init_database(config.BASE["database_uri"])
    own, shared, songs = seed(config, library, args)
    release_database()  # create_application binds it again

    from supysonic.web import create_application
    from werkzeug.serving import make_server

    sys.path.insert(0, HERE)
    from tokenauth import TokenAuth

    app = create_application(config)
    app.wsgi_app = TokenAuth(
        app.wsgi_app,
        users={args.user: args.password, args.other_user: args.other_password},
        api_keys={args.api_key: args.user},
        log_path=args.request_log or None,
    )
    # The server's own access log would print every query, tokens and salts
    # included; the middleware's request log (secrets redacted) replaces it.
    logging.getLogger("werkzeug").setLevel(logging.WARNING)
    server = make_server("127.0.0.1", args.port, app, threaded=True)
    port = server.server_port

    def stop(signum, frame):
        # shutdown() waits for serve_forever, so it cannot run on this thread.
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    serving = threading.Thread(target=server.serve_forever, daemon=True)
    serving.start()

    url = "http://127.0.0.1:{}".format(port)
    # Ready means answering: one round trip through the app, outside /rest/
    # so it stays out of the request log (the answer is a 404).
    for _ in range(100):
        try:
            urllib.request.urlopen(url + "/ready", timeout=2).read()
            break
        except urllib.error.HTTPError:
            break
        except Exception:
            time.sleep(0.05)

    info = {
        "url": url,
        "port": port,
        "pid": os.getpid(),
        "user": args.user,
        "password": args.password,
        "apiKey": args.api_key,
        "otherUser": args.other_user,
        "otherPassword": args.other_password,
        "library": library,
        "stateDir": state,
        "tracks": len(songs),
        "ownPlaylist": own,
        "publicPlaylist": shared,
    }
    if args.info_file:
        flat = dict(info)
        flat.pop("ownPlaylist")
        flat.pop("publicPlaylist")
        flat["ownPlaylistId"] = own["id"]
        flat["ownPlaylistName"] = own["name"]
        flat["publicPlaylistId"] = shared["id"]
        flat["publicPlaylistName"] = shared["name"]
        for rel, sid in songs.items():
            flat["song:" + rel] = sid
        tmp_info = args.info_file + ".tmp"
        with open(tmp_info, "w", encoding="utf-8") as f:
            for k, v in flat.items():
                f.write("{}\t{}\n".format(k, v))
        os.replace(tmp_info, args.info_file)
    sys.stdout.write(json.dumps(info, ensure_ascii=False) + "\n")
    sys.stdout.flush()

    serving.join()
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
