"""The module's table database, on SQLite and on a real PostgreSQL server: a web-mode manager
over a store imported from a calibration file answers what a local manager answers after
parsing that file; broken files are refused; an unreachable store answers ERROR_DB_SERVER;
imports replace a table atomically; kits and beam tables round-trip through the same store."""

import json
import logging
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import urllib.parse
import uuid

import pytest

from arvcore import db as tabledb
from arvcore.VLNPublic import RetCode, RFMode
from arvcore.VLNUtils import RetType
from arvcore.vlndev.VLNTableManager import (
    AAKitTableManager,
    BeamPatternTableManager,
    BTSetOption,
    CalibrationTableManager,
    VLNTableDBError,
    fake_check,
    fake_ic_check,
)

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SHARED_GEN = "/work/shared/bench/gen_cali.py"
GEN = os.path.join(REPO, "scripts", "gen_cali.py")
PG_SCRIPT = os.path.join(REPO, "scripts", "pg-test-server.sh")
DOWN = RetType(RetCode.ERROR_DB_SERVER, "DB server connection error")


@pytest.fixture(scope="session")
def pg_server():
    """The test server's environment (ARVCORE_TEST_PG_URL, ARVCORE_PG_TEST_DIR): the one .ci/run
    started, else one started here for the session."""
    url = os.environ.get("ARVCORE_TEST_PG_URL")
    if url:
        yield {k: os.environ.get(k, "") for k in ("ARVCORE_TEST_PG_URL", "ARVCORE_PG_TEST_DIR")}
        return
    started = subprocess.run(["bash", PG_SCRIPT, "start"], capture_output=True, text=True)
    env = dict(line.replace("export ", "", 1).split("=", 1)
               for line in started.stdout.splitlines() if line.startswith("export "))
    if "ARVCORE_TEST_PG_URL" not in env:
        pytest.skip("PostgreSQL tests skipped: " + (started.stderr.strip() or "no server"))
    env = {k: v.strip("'") for k, v in env.items()}
    try:
        yield env
    finally:
        subprocess.run(["bash", PG_SCRIPT, "stop"], env={**os.environ, **env})


@pytest.fixture(scope="session")
def pg_url(pg_server):
    return pg_server["ARVCORE_TEST_PG_URL"]


@pytest.fixture(params=["sqlite", "postgresql"])
def store_url(request, tmp_path):
    if request.param == "sqlite":
        return str(tmp_path / "tables.db")
    return request.getfixturevalue("pg_url")


def unique_sn():
    # Every test has serial numbers of its own: the PostgreSQL store is shared by the session.
    return "T" + uuid.uuid4().hex[:10].upper() + "-28"


def generate(out_dir, sn, boards, ics, channels, coms, freq="28", seed=1):
    # The benchmark generator where it is installed, else the project's own.
    common = [str(out_dir), "--sn", sn, "--freq", freq, "--gain-step", "2.5",
              "--phase-step", "45", "--seed", str(seed)]
    if os.path.exists(SHARED_GEN):
        cmd = [SHARED_GEN, *common, "--boards", str(boards), "--ics", str(ics),
               "--channels", str(channels), "--coms", str(coms)]
    else:
        cmd = [GEN, *common, "--layout", "%d,%d,%d" % (boards, ics, channels),
               "--com-steps", str(coms)]
    subprocess.run([sys.executable, *cmd], check=True, capture_output=True)
    return out_dir / ("%s_%sGHz.csv" % (sn, freq))


def managers(path, sn, layout, url, monkeypatch, freq=28):
    monkeypatch.setenv("ARVCORE_TABLE_DB", url)
    local = CalibrationTableManager(sn, freq, lambda: layout, fetchCsvFromFile=False)
    with open(path) as f:
        local_ret = local.parse(freq, f)
    web = CalibrationTableManager(sn, freq, lambda: layout, is_web_mode=True)
    assert web.parse(freq) == RetType()
    return local, local_ret, web


def same(a, b):
    """Equal including key order and int vs float."""
    return type(a) is type(b) and json.dumps(a) == json.dumps(b) and repr(a) == repr(b)


def cali_records(caplog):
    out = [(r.levelno, r.getMessage()) for r in caplog.records
           if r.name == "CaliTbl" and r.getMessage() != "Fetch COMSTEPDR from cache"]
    caplog.clear()
    return out


def chain_args(table, boards, chip, channels, mode="TX", missing=False):
    """_getComData arguments whose keys the table holds (or, with `missing`, one that it lacks)."""
    gains, phases, coms = [], [], []
    for b in range(1, boards + 1):
        data = table["BOARD_%d" % b][mode]["DATA_CHIP_%d" % chip]
        steps = list(data)
        g, p = [], []
        for c in range(1, channels + 1):
            key = next(k for k in data[steps[0]] if k.startswith("%d_" % c))
            _, gain, phase = key.split("_")
            g.append(int(gain) / 10)
            p.append(int(phase))
        if missing and b == boards:
            p[-1] = 1  # no table has a phase of 1 with a 45-degree step
        gains.append(g)
        phases.append(p)
        coms.append(steps[:2])
    return (mode, boards, chip, list(range(1, channels + 1)), gains, phases, coms)


LAYOUTS = [
    # boards, ICs per board, channels per IC, common-arm steps
    (1, 1, 4, 2),
    (2, 2, 2, 1),
    (4, 1, 4, 3),
]


@pytest.mark.parametrize("layout", LAYOUTS, ids=lambda l: "%dx%dx%d" % l[:3])
def test_web_mode_answers_what_the_file_gives(layout, store_url, tmp_path, monkeypatch, caplog):
    boards, ics, channels, coms = layout
    sn = unique_sn()
    path = generate(tmp_path, sn, boards, ics, channels, coms)
    assert tabledb.import_tables([path], layout=(boards, ics, channels), url=store_url) == [RetType()]
    caplog.set_level(logging.DEBUG, logger="CaliTbl")
    local, local_ret, web = managers(path, sn, (boards, ics, channels), store_url, monkeypatch)
    assert local_ret == RetType()
    table = local._CaliTable
    caplog.clear()

    for op in ("queryCaliTableVer", "getDR", "getCOMDR", "getELEDR"):
        a, b = getattr(web, op)(), getattr(local, op)()
        assert a.RetCode == b.RetCode == RetCode.OK and same(a.RetData, b.RetData), op
    for mode in (0, 1, RFMode.RX):
        assert same(web.getDR(mode).RetData, local.getDR(mode).RetData)
    sections = boards * ics
    for ic in range(sections):
        for mode in (0, 1):
            assert same(web._getBoardCOMDR(mode, ic), local._getBoardCOMDR(mode, ic))
            assert same(web._getBoardELEDR(mode, ic), local._getBoardELEDR(mode, ic))
    assert same(web._getTC(), local._getTC())
    for ic in range(1, sections + 1):
        for mode in ("TX", "RX"):
            for lo, hi in ((-3, 5), (-20, 0), (0, 0)):
                assert same(web._searchComStepDR(ic, mode, lo, hi),
                            local._searchComStepDR(ic, mode, lo, hi))
    web_logs, local_logs = None, None
    caplog.clear()

    # Offsets and step searches log the same records in both modes (a web-mode step search
    # also logs that it reads the range cache, which is where web mode keeps the steps).
    b_list = list(range(1, boards + 1))
    for m in (web, local):
        m._getBoardsOffset(b_list)
        m._getBoardsOffset(b_list, "RX")
        m._searchComStepDR(1, "TX", -3, 5)
        if m is web:
            web_logs = cali_records(caplog)
        else:
            local_logs = cali_records(caplog)
    assert web_logs == local_logs
    assert same(web._getBoardsOffset(b_list, "RX"), local._getBoardsOffset(b_list, "RX"))

    # ComData for the whole chain, in one batch; then with a key the table lacks, which both
    # modes leave out.
    args = chain_args(table, boards, 1, channels)
    assert same(web._getComData(*args), local._getComData(*args))
    args = chain_args(table, boards, 1, channels, mode="RX", missing=True)
    got, expected = web._getComData(*args), local._getComData(*args)
    assert same(got, expected)
    assert len(expected[-1][args[-1][-1][0]]) == channels - 1

    # Frequencies of the serial number.
    assert web.getFrequencyList().RetData == [28.0]


def test_single_board_single_entry_comdata(store_url, tmp_path, monkeypatch):
    sn = unique_sn()
    path = generate(tmp_path, sn, 1, 1, 4, 1)
    tabledb.import_tables([path], layout=(1, 1, 4), url=store_url)
    local, _, web = managers(path, sn, (1, 1, 4), store_url, monkeypatch)
    mode, _, chip, _, gains, phases, coms = chain_args(local._CaliTable, 1, 1, 4)
    args = (mode, 1, chip, [2], gains, phases, [coms[0][:1]])
    assert same(web._getComData(*args), local._getComData(*args))
    assert len(local._getComData(*args)[0]) == 1


def test_web_answers_what_local_answers(store_url, tmp_path, monkeypatch, caplog):
    # Where local mode answers, web mode answers the same, log records included; where local
    # mode raises KeyError, web mode answers an envelope naming what the table lacks.
    sn = unique_sn()
    path = generate(tmp_path, sn, 2, 1, 4, 2)
    tabledb.import_tables([path], layout=(2, 1, 4), url=store_url)
    local, _, web = managers(path, sn, (2, 1, 4), store_url, monkeypatch)
    _, _, chip, _, g, p, coms = chain_args(local._CaliTable, 2, 1, 4)
    c1, c2 = coms[0]
    lacking = [row[:-1] + [1] for row in p]  # the last channel's phase is in no table
    cases = {
        "one of two found": (1, [3, 4], g, lacking, [[c1]]),
        "none found": (1, [4], g, lacking, [[c1, c2]]),
        "one found of two boards": (2, [4, 1], g, lacking, [[c1], [c1]]),
        "no steps": (1, [1, 2], g, p, [[]]),
        "no steps on one board": (2, [1, 2], g, p, [[c1], []]),
        "no steps on the last board": (2, [1, 2], g, p, [[], [c2]]),
        "repeated channels": (2, [1, 1, 2, 1], g, p, [[c1], [c2, c1]]),
        "repeated steps": (1, [2, 3], g, lacking, [[c1, c2, c1]]),
        "whole-number float phases": (2, [1, 2], g, [[float(x) for x in r] for r in p],
                                      [[c2], [c1]]),
        "a phase that is no whole number": (1, [1, 2], g, [[0.5] + p[0][1:]], [[c1]]),
        "one entry": (1, [2], g, p, [[c2]]),
        "a missing step": (2, [1, 2], g, p, [["COM_9"], [c1]]),
        "a missing step on the second board": (2, [1, 2], g, lacking, [[c1], [c2, "COM_9"]]),
        "a missing board": (3, [1, 2], g + g[:1], p + p[:1], [[c1]] * 3),
        "a missing chip": (2, [1, 2], g, p, [[c1], [c1]], 9),
        "a missing mode": (2, [1, 2], g, p, [[c1], [c1]], chip, "XX"),
    }
    caplog.set_level(logging.ERROR, logger="CaliTbl")
    for name, (boards, channels, gains, phases, steps, *where) in cases.items():
        at_chip, mode = (where + [chip, "TX"][len(where):])[:2]
        args = (mode, boards, at_chip, channels, gains, phases, steps)
        answers = []
        for m in (local, web, web):  # the second web call is answered from its cache
            caplog.clear()
            answers.append((m._getComData(*args), cali_records(caplog)))
        assert same(answers[1][0], answers[0][0]) and same(answers[2][0], answers[0][0]), name
        assert answers[1][1] == answers[0][1] == answers[2][1], name
    for call, missing in (
        (lambda m: m._getBoardsOffset([1, 9]), "BOARD_9.TX.OFFSET_CHIP_1"),
        (lambda m: m._getBoardsOffset([1, 2], chip=9), "BOARD_1.TX.OFFSET_CHIP_9"),
        (lambda m: m._searchComStepDR(9, "TX", -3, 5), "BOARD_9.TX.COMSTEPDR"),
        (lambda m: m._searchComStepDR(1, "XX", -3, 5), "BOARD_1.XX.COMSTEPDR"),
    ):
        with pytest.raises(KeyError):
            call(local)
        assert call(web) == RetType(RetCode.ERROR_DB_FEEDBACK, "the calibration table of %s at "
                                    "28 GHz has no entry %s" % (sn, missing)), missing
    # A board whose arguments fail stops the fetch before anything is sent (local mode answers
    # the boards before it, having read them on the way).
    caplog.clear()
    assert web._getComData("TX", 2, chip, [1, 2], [g[0], g[1][:1]], p, [[c1], [c1]]) == []
    assert cali_records(caplog) == [(logging.ERROR, "Exception to fetch ComData")]


def locators(pg_url):
    """(locator, refused) pairs, each carrying the secret SEKRIT somewhere: a server that
    answers (the test server trusts any password), and one that does not."""
    url = urllib.parse.urlsplit(pg_url)
    live = (url.hostname, url.port, url.path.lstrip("/"))
    out = []
    for host, port, db in (live, ("127.0.0.1", 1, "none")):
        out += [
            ("postgresql://postgres:SEKRIT-pw@%s:%d/%s" % (host, port, db), False),
            ("postgres://postgres@%s:%d/%s?password=SEKRIT-pw" % (host, port, db), False),
            ("postgresql://postgres@%s:%d/%s?passfile=/SEKRIT/pgpass" % (host, port, db), False),
            ("host=%s port=%d dbname=%s user=postgres password=SEKRIT-pw" % (host, port, db),
             False),
            ("host=%s port=%d password='SEKRIT two' dbname=%s user=postgres" % (host, port, db),
             False),
            ("postgresql://postgres:SEKRIT/pw@%s:%d/%s" % (host, port, db), True),
            ("postgresql://postgres:SEKRIT@pw@%s:%d/%s" % (host, port, db), True),
            ("postgresq://postgres:SEKRIT-pw@%s:%d/%s" % (host, port, db), True),
            ("mysql://postgres:SEKRIT-pw@%s/%s" % (host, db), True),
        ]
    return [(loc, refused, port == live[1]) for (loc, refused), port in
            zip(out, [live[1]] * 9 + [1] * 9)]


def test_no_output_carries_a_secret(pg_url, tmp_path, monkeypatch, caplog):
    exe = os.environ.get("ARVCORE_VLNTABLE")
    # Reading never makes a store: the live server must hold one whichever tests ran before.
    sn = unique_sn()
    tabledb.import_tables([generate(tmp_path / "src", sn, 1, 1, 4, 1)], layout=(1, 1, 4),
                          url=pg_url)
    tmp_path = tmp_path / "cwd"
    tmp_path.mkdir()
    caplog.set_level(logging.DEBUG, logger="TblDB")
    for loc, refused, live in locators(pg_url):
        seen = []
        if refused:
            with pytest.raises(ValueError) as e:
                tabledb.open_store(loc)
            seen.append(str(e.value))
            assert "postgresql://USER:PASSWORD@HOST" in str(e.value), loc
        else:
            store = tabledb.open_store(loc)
            seen.append(store.where)
            if live:
                assert isinstance(store.tables(), list), loc
            else:
                with pytest.raises(ConnectionError) as e:
                    store.tables()
                seen.append(str(e.value))
        if exe:
            done = subprocess.run([exe, "db", "list", "--json", "--db", loc], capture_output=True,
                                  text=True, cwd=tmp_path)
            doc = json.loads(done.stdout)
            assert (done.returncode == 0) == (live and not refused), (loc, done.stderr)
            assert ("tables" in doc) == (done.returncode == 0) and "SEKRIT" not in doc["db"]
            seen += [done.stdout, done.stderr]
            assert os.listdir(tmp_path) == [], loc  # never taken as a SQLite file
        monkeypatch.setenv("ARVCORE_TABLE_DB", loc)
        caplog.clear()
        web = CalibrationTableManager("S", 28, lambda: (1, 1, 4), is_web_mode=True)
        try:  # a refused locator leaves the manager no database component at all
            web.parse(28)
            ver = web.queryCaliTableVer()
        except VLNTableDBError as e:
            assert refused, loc
            ver = e.ret
        assert ver.RetCode != RetCode.OK and (live and not refused or ver == DOWN), loc
        seen += [ver.RetMsg] + [r.getMessage() + str(r.exc_info) for r in caplog.records]
        assert not any("SEKRIT" in text for text in seen), (loc, seen)


def test_import_inputs_are_bounded(store_url, tmp_path, monkeypatch):
    sn = unique_sn()
    good = generate(tmp_path, sn, 1, 1, 4, 1)
    assert tabledb.import_tables([good], layout=(1, 1, 4), url=store_url) == [RetType()]
    (tmp_path / "in").mkdir()
    monkeypatch.setenv("ARVCORE_MAX_TABLE_BYTES", str(os.path.getsize(good) - 1))
    with pytest.raises(OSError, match="ARVCORE_MAX_TABLE_BYTES"):
        tabledb.import_tables([good], layout=(1, 1, 4), url=store_url)
    monkeypatch.delenv("ARVCORE_MAX_TABLE_BYTES")
    for freq in ("inf", "nan", "-28", "0", "1e-320", "0.0"):
        named = tmp_path / "in" / ("%s_%sGHz.csv" % (sn, freq))
        shutil.copy(good, named)
        with pytest.raises(ValueError, match="names no operating frequency"):
            tabledb.import_tables([named], layout=(1, 1, 4), url=store_url)
    # Last: a reader that does not refuse them never returns.
    endless = tmp_path / "in" / ("%s_28GHz.csv" % sn)
    for make in (lambda: os.mkfifo(endless), lambda: os.symlink("/dev/zero", endless)):
        make()
        with pytest.raises(OSError, match="not a regular file"):
            tabledb.import_tables([endless], layout=(1, 1, 4), url=store_url)
        endless.unlink()
    assert [t["frequency"] for t in tabledb.open_store(store_url).tables() if t["sn"] == sn] == [28]


def test_keys_holding_a_dot_round_trip(store_url, tmp_path, monkeypatch):
    sn = unique_sn()
    good = generate(tmp_path, sn, 1, 1, 4, 1)
    (tmp_path / "d").mkdir()

    def dotted(lines):  # channel 2 written "2.0" (channel keys "2.0_..."), step "1.5"
        for line in lines:
            cells = line.split(",")
            if cells[0] == "DATA" and cells[7] == "2":
                cells[7], cells[14] = "2.0", "1.5"
            yield ",".join(cells)
    path = break_file(good, tmp_path / "d" / good.name, lambda ls: list(dotted(ls)))
    assert tabledb.import_tables([path], layout=(1, 1, 4), url=store_url) == [RetType()]
    local, _, _ = managers(path, sn, (1, 1, 4), store_url, monkeypatch)
    assert "2.0_-80_0" in local._CaliTable["BOARD_1"]["TX"]["DATA_CHIP_1"]["COM_1.5"]
    assert same(tabledb.open_store(store_url).export(sn, 28.0), local._CaliTable)


def test_store_backed_web_functions_answer_an_unreachable_store(tmp_path, files_dir):
    for url in (str(tmp_path / "no" / "such.db"), "postgresql://postgres@127.0.0.1:1/none"):
        fetch, forward = tabledb.kit_functions(url=url)
        kit = AAKitTableManager(9, 4, support_dev=[9], is_web_mode=True)
        assert kit.getAAKitList(callback=fetch) == DOWN
        name = kit.setAAKitInfo("K", [5.0, 5.0], [-45.0, 45.0], [-30.0, 30.0], [1, 2, 3, 4],
                                [0, 0, 0, 0], custom=1, callback=forward).RetData
        assert kit.saveAAKitFile(name, callback=forward) == DOWN
        assert kit.deleteAAKitInfo(name, callback=forward) == DOWN
        load, save = tabledb.beam_callbacks("S1", url=url)
        beams = BeamPatternTableManager("S1", 9, 4, lambda: (1, 1, 4),
                                        (fake_check, fake_ic_check), is_web_mode=True)
        beams._updateFreq(28, {"TX": [-10.0, 5.0], "RX": [-5.0, 10.0]},
                          [[[-9.0, -2.0]], [[-5.0, 2.0]]], [[7.0], [4.0]])
        assert beams._getBatchBeamPattern(callback=load) == DOWN
        assert save(new_table={"TX": {}, "RX": {}}) == DOWN


def test_vlntable_db_output_is_safe_and_one_document(store_url, tmp_path):
    exe = os.environ.get("ARVCORE_VLNTABLE")
    if not exe:
        pytest.skip("vlntable not built")
    sn = unique_sn()
    good = generate(tmp_path, sn, 1, 1, 4, 1)
    odd_sn = sn + "\n\x1b[2JFORGED 99"  # a row break and a terminal escape
    (tmp_path / "odd").mkdir()
    odd = break_file(good, tmp_path / "odd" / ("%s_28GHz.csv" % odd_sn), lambda ls: [
        'SN,"%s"' % odd_sn if l.startswith("SN,") else l for l in ls])
    assert tabledb.import_tables([odd, good], layout=(1, 1, 4), url=store_url) == [RetType()] * 2

    def run(*args, db=store_url):
        return subprocess.run([exe, "db", *args, "--db", db], capture_output=True, text=True)

    listed = run("list", odd_sn).stdout
    assert "\x1b" not in listed and len(listed.splitlines()) == 2
    assert listed.splitlines()[1].startswith(sn + "\\n\\x1b[2JFORGED")
    assert [t["sn"] for t in json.loads(run("list", "--json", odd_sn).stdout)["tables"]] == [odd_sn]
    for args, status in ((["export", odd_sn, "28"], 0), (["export", sn, "27"], 1),
                         (["export", sn, "abc"], 2), (["export", sn, "nan"], 2), (["export"], 2)):
        done = run(*args, "--json")
        doc = json.loads(done.stdout)
        assert done.returncode == status and ("error" in doc) == (status != 0), args
    doc = json.loads(run("export", "--json", odd_sn, "28").stdout)
    assert doc["table"] == tabledb.open_store(store_url).export(odd_sn, 28.0)
    done = run("list", "--json", db=str(tmp_path / "none.db"))
    assert done.returncode != 0 and json.loads(done.stdout)["error"]


def break_file(src, dst, edit):
    with open(src) as f:
        lines = f.read().splitlines()
    with open(dst, "w") as f:
        f.write("\n".join(edit(lines)) + "\n")
    return dst


BROKEN = {
    "no_end": (lambda ls: [l for l in ls if not l.startswith("END")],
               RetType(RetCode.ERROR_BF_CALI_PARSE, "cali file is broken")),
    "bad_number": (lambda ls: [("DR,abc," + l[3:]) if l.startswith("DR,") else l for l in ls],
                   RetType(RetCode.ERROR_BF_CALI_PARSE, "parse exception")),
    "old_version": (lambda ls: ["VER,1.9.9" if l.startswith("VER,") else l for l in ls],
                    RetType(RetCode.ERROR_BF_CALI_PARSE, "cali file is broken")),
}


@pytest.mark.parametrize("case", sorted(BROKEN))
def test_broken_files_are_refused_and_keep_the_stored_copy(case, store_url, tmp_path, monkeypatch):
    sn = unique_sn()
    good = generate(tmp_path, sn, 1, 1, 4, 1)
    tabledb.import_tables([good], layout=(1, 1, 4), url=store_url)
    before = tabledb.open_store(store_url).export(sn, 28.0)
    edit, expected = BROKEN[case]
    bad_dir = tmp_path / "bad"
    bad_dir.mkdir()
    bad = break_file(good, bad_dir / good.name, edit)
    local, local_ret, _ = managers(bad, sn, (1, 1, 4), store_url, monkeypatch)
    assert local_ret == expected
    assert tabledb.import_tables([bad], layout=(1, 1, 4), url=store_url) == [expected]
    assert tabledb.open_store(store_url).export(sn, 28.0) == before


def test_table_lacking_an_entry(store_url, tmp_path, monkeypatch):
    # A table that parses but lacks the step ranges of its boards: the local manager fails
    # with a KeyError, the web manager answers the database's refusal naming the entry.
    sn = unique_sn()
    good = generate(tmp_path, sn, 1, 1, 4, 1)
    bad_dir = tmp_path / "bad"
    bad_dir.mkdir()
    bad = break_file(good, bad_dir / good.name,
                     lambda ls: [l for l in ls if not l.startswith("COMSTEPDR")])
    assert tabledb.import_tables([bad], layout=(1, 1, 4), url=store_url) == [RetType()]
    local, _, web = managers(bad, sn, (1, 1, 4), store_url, monkeypatch)
    with pytest.raises(KeyError):
        local.getCOMDR()
    ret = web.getCOMDR()
    assert ret.RetCode == RetCode.ERROR_DB_FEEDBACK
    assert "BOARD_1.TX.COMSTEPDR" in ret.RetMsg
    # Unknown frequency: refused the same way, at the parse, not as a broken connection.
    missing = RetType(RetCode.ERROR_DB_FEEDBACK, "no calibration table of %s at 29 GHz" % sn)
    assert web.parse(29) == missing and web.queryCaliTableVer() == missing
    # The failed parse holds until the next one: a table imported meanwhile is not read.
    at29 = generate(tmp_path / "at29", sn, 1, 1, 4, 1, freq="29")
    assert tabledb.import_tables([at29], layout=(1, 1, 4), url=store_url) == [RetType()]
    assert web.queryCaliTableVer() == missing and web.getDR() == missing
    assert web.parse(29) == RetType() and web.queryCaliTableVer() == RetType(data="3.0.0")


def every_operation(m):
    yield m.queryCaliTableVer()
    yield m.getFrequencyList()
    yield m.getDR()
    yield m.getDR(0)
    yield m.getCOMDR()
    yield m.getELEDR()
    yield m._getBoardsOffset([1, 2])


def test_unreachable_store_answers_server_error(tmp_path, monkeypatch, caplog):
    caplog.set_level(logging.ERROR, logger="TblDB")
    for url, shown, hidden in (
        (str(tmp_path / "missing.db"), str(tmp_path / "missing.db"), None),
        ("postgresql://tester:s3cret-pw@127.0.0.1:1/none", "127.0.0.1", "s3cret-pw"),
    ):
        monkeypatch.setenv("ARVCORE_TABLE_DB", url)
        caplog.clear()
        m = CalibrationTableManager("S", 28, lambda: (2, 1, 4), is_web_mode=True)
        assert m.parse(28) == DOWN
        for ret in every_operation(m):
            assert ret == DOWN
        text = "\n".join(r.getMessage() for r in caplog.records if r.name == "TblDB")
        assert shown in text
        if hidden:
            assert hidden not in text
    assert not (tmp_path / "missing.db").exists()  # queries never create a store


def test_vlntable_db_commands(store_url, tmp_path):
    exe = os.environ.get("ARVCORE_VLNTABLE")
    if not exe:
        pytest.skip("vlntable not built")
    sn = unique_sn()
    path = generate(tmp_path, sn, 1, 1, 4, 1, freq="27.5")

    def run(*args, ok=True):
        done = subprocess.run([exe, "db", *args, "--db", store_url], capture_output=True,
                              text=True)
        assert (done.returncode == 0) == ok, done.stderr + done.stdout
        return done.stdout

    assert "imported" in run("import", "--layout", "1,1,4", str(path))
    listed = json.loads(run("list", "--json"))
    mine = [t for t in listed["tables"] if t["sn"] == sn]
    assert len(mine) == 1 and mine[0]["frequency"] == 27.5 and mine[0]["version"] == "3.0.0"
    assert list(mine[0]) == ["sn", "frequency", "version", "layout", "rows", "imported"]
    assert mine[0]["layout"] == [1, 1, 4]
    assert sn in run("list")

    local = CalibrationTableManager(sn, 27.5, lambda: (1, 1, 4), fetchCsvFromFile=False)
    with open(path) as f:
        local.parse(27.5, f)
    assert run("export", sn, "27.5") == json.dumps(local._CaliTable, indent=4,
                                                   ensure_ascii=False) + "\n"
    broken = tmp_path / "b"
    broken.mkdir()
    bad = break_file(path, broken / path.name, BROKEN["no_end"][0])
    assert "ERROR_BF_CALI_PARSE: cali file is broken" in run("import", "--layout", "1,1,4",
                                                            str(bad), ok=False)
    run("rm", sn, "27.5")
    run("rm", sn, "27.5", ok=False)
    run("export", sn, "27.5", ok=False)


def test_killed_import_leaves_a_whole_table(store_url, tmp_path):
    exe = os.environ.get("ARVCORE_VLNTABLE")
    if not exe:
        pytest.skip("vlntable not built")
    sn = unique_sn()
    first = generate(tmp_path / "a", sn, 2, 1, 4, 2, seed=1)
    second = generate(tmp_path / "b", sn, 2, 1, 4, 2, seed=2)
    store = tabledb.open_store(store_url)
    tabledb.import_tables([first], layout=(2, 1, 4), url=store_url)
    old = store.export(sn, 28.0)
    tabledb.import_tables([second], layout=(2, 1, 4), url=store_url)
    new = store.export(sn, 28.0)
    assert old != new
    tabledb.import_tables([first], layout=(2, 1, 4), url=store_url)
    for delay in (0.05, 0.2, 0.4):
        proc = subprocess.Popen([exe, "db", "import", "--db", store_url, "--layout", "2,1,4",
                                 str(second)], stdout=subprocess.DEVNULL)
        time.sleep(delay)
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        assert store.export(sn, 28.0) in (old, new)
    assert [t["sn"] for t in store.tables()].count(sn) == 1


def test_kits_and_beam_tables_round_trip(store_url, files_dir):
    fetch, forward = tabledb.kit_functions(url=store_url)
    sn = unique_sn()
    kit = AAKitTableManager(9, 4, support_dev=[9], is_web_mode=True)
    ret = kit.setAAKitInfo("K" + sn, [5.0, 5.0], [-45.0, 45.0], [-30.0, 30.0], [1, 2, 3, 4],
                           [0, 0, 0, 0], custom=1, callback=forward)
    name = ret.RetData
    assert ret.RetCode == RetCode.OK and name.startswith("K" + sn + "_")
    assert kit.saveAAKitFile(name, callback=forward) == RetType()
    other = AAKitTableManager(9, 4, support_dev=[9], is_web_mode=True)
    assert name in other.getAAKitList(callback=fetch).RetData
    assert other.getAAKitInfo(name).RetData == kit.getAAKitInfo(name).RetData
    narrow = AAKitTableManager(9, 8, support_dev=[9], is_web_mode=True)
    assert name not in narrow.getAAKitList(callback=fetch).RetData
    assert other.deleteAAKitInfo(name, callback=forward) == RetType()
    assert name not in AAKitTableManager(9, 4, support_dev=[9], is_web_mode=True) \
        .getAAKitList(callback=fetch).RetData

    # A beam table made in file mode, stored, loaded and saved in web mode.
    local = BeamPatternTableManager(sn, 9, 4, lambda: (1, 1, 4), (fake_check, fake_ic_check))
    limits = ({"TX": [-10.0, 5.0], "RX": [-5.0, 10.0]}, [[[-9.0, -2.0]], [[-5.0, 2.0]]],
              [[7.0], [4.0]])
    local._updateFreq(28, *limits)
    table = local._load(28).RetData
    path = files_dir / "BeamTable" / ("Beam_Configuration_%s_28GHz.json" % sn)
    assert path.exists()
    tabledb.import_beam_file(str(path), url=store_url)
    load, save = tabledb.beam_callbacks(sn, url=store_url)
    web = BeamPatternTableManager(sn, 9, 4, lambda: (1, 1, 4), (fake_check, fake_ic_check),
                                  is_web_mode=True)
    web._updateFreq(28, *limits)
    got = web._getBatchBeamPattern(callback=load)
    assert got.RetCode == RetCode.OK and same(web._BeamTable, table)
    entry = local.getBeamPattern(RFMode.TX, 1).RetData
    cfg = {"TX": {"1": dict(entry, beam_description="stored in the database")}, "RX": {}}
    assert web._setBatchBeamPattern(cfg, BTSetOption.UI_SAVE_REPLACE, save).RetCode == RetCode.OK
    again = BeamPatternTableManager(sn, 9, 4, lambda: (1, 1, 4), (fake_check, fake_ic_check),
                                    is_web_mode=True)
    again._updateFreq(28, *limits)
    assert again._getBatchBeamPattern(callback=load).RetData["TX"]["1"]["beam_description"] == \
        "stored in the database"
    missing_load, _ = tabledb.beam_callbacks(unique_sn(), url=store_url)
    assert again._getBatchBeamPattern(callback=missing_load).RetCode == RetCode.ERROR_BF_BEAM_FILE


def test_server_restart_is_survived(pg_server, tmp_path, monkeypatch):
    if not pg_server.get("ARVCORE_PG_TEST_DIR"):
        pytest.skip("the test server was not started by scripts/pg-test-server.sh")
    url = pg_server["ARVCORE_TEST_PG_URL"]
    sn = unique_sn()
    tabledb.import_tables([generate(tmp_path, sn, 1, 1, 4, 1)], layout=(1, 1, 4), url=url)
    monkeypatch.setenv("ARVCORE_TABLE_DB", url)
    m = CalibrationTableManager(sn, 28, lambda: (1, 1, 4), is_web_mode=True)
    assert m.queryCaliTableVer() == RetType(data="3.0.0")
    subprocess.run(["bash", PG_SCRIPT, "restart"], env={**os.environ, **pg_server}, check=True)
    assert m.queryCaliTableVer() == RetType(data="3.0.0")  # the kept connection broke
    assert m.getDR(0).RetCode == RetCode.OK


def snapshot_of(m, boards):
    """What a web-mode manager answers that differs between two generated tables."""
    return (m._getBoardsOffset(list(range(1, boards + 1))), m._getBoardsOffset([1], "RX"),
            m.getCOMDR().RetData)


def in_other_process(code, url):
    subprocess.run([sys.executable, "-c", "from arvcore import db\n" + code],
                   env={**os.environ, "ARVCORE_TABLE_DB": url}, check=True)


def test_hosts_see_other_processes_changes(store_url, tmp_path, monkeypatch):
    sn = unique_sn()
    at28 = generate(tmp_path / "a", sn, 1, 1, 4, 1)
    at275 = generate(tmp_path / "b", sn, 1, 1, 4, 1, freq="27.5")
    tabledb.import_tables([at28], layout=(1, 1, 4), url=store_url)
    monkeypatch.setenv("ARVCORE_TABLE_DB", store_url)
    m = CalibrationTableManager(sn, 28, lambda: (1, 1, 4), is_web_mode=True)
    assert m.parse(28) == RetType() and m.queryCaliTableVer() == RetType(data="3.0.0")
    in_other_process("db.import_tables([%r], layout=(1, 1, 4))\ndb.open_store().remove(%r, 28.0)"
                     % (str(at275), sn), store_url)
    assert m.getFrequencyList().RetData == [27.5]
    assert m.parse(27.5) == RetType() and m.queryCaliTableVer() == RetType(data="3.0.0")
    assert m.parse(28) == RetType(RetCode.ERROR_DB_FEEDBACK,
                                  "no calibration table of %s at 28 GHz" % sn)
    # The host's own writes go through beside its reads.
    _, forward = tabledb.kit_functions(url=store_url)
    kit = AAKitTableManager(9, 4, support_dev=[9], is_web_mode=True)
    name = kit.setAAKitInfo("K" + sn, [5.0, 5.0], [-45.0, 45.0], [-30.0, 30.0], [1, 2, 3, 4],
                            [0, 0, 0, 0], custom=1, callback=forward).RetData
    assert kit.saveAAKitFile(name, callback=forward) == RetType()


def test_a_manager_answers_from_the_import_of_its_last_parse(store_url, tmp_path, monkeypatch):
    sn = unique_sn()
    a, b = (generate(tmp_path / d, sn, 2, 1, 4, 2, seed=seed) for d, seed in (("a", 1), ("b", 2)))
    tabledb.import_tables([a], layout=(2, 1, 4), url=store_url)
    expected = {}
    for name, path in (("a", a), ("b", b)):
        local = CalibrationTableManager(sn, 28, lambda: (2, 1, 4), fetchCsvFromFile=False)
        with open(path) as f:
            local.parse(28, f)
        expected[name] = snapshot_of(local, 2)
    assert expected["a"] != expected["b"]
    monkeypatch.setenv("ARVCORE_TABLE_DB", store_url)
    pinned = CalibrationTableManager(sn, 28, lambda: (2, 1, 4), is_web_mode=True)
    assert pinned.parse(28) == RetType()
    # A manager that never parsed keeps to the import it first read.
    unparsed = CalibrationTableManager(sn, 28, lambda: (2, 1, 4), is_web_mode=True)
    assert unparsed.queryCaliTableVer() == RetType(data="3.0.0")
    in_other_process("db.import_tables([%r], layout=(2, 1, 4))" % str(b), store_url)
    assert snapshot_of(pinned, 2) == expected["a"] == snapshot_of(unparsed, 2)
    assert pinned.parse(28) == RetType() and snapshot_of(pinned, 2) == expected["b"]
    tabledb.open_store(store_url).remove(sn, 28.0)
    assert pinned.queryCaliTableVer() == RetType(data="3.0.0")  # removed, still readable
    # Retired imports older than the grace period go at the next write.
    assert tabledb.import_tables([a], layout=(2, 1, 4), url=store_url) == [RetType()]
    assert pinned.parse(28) == RetType() and snapshot_of(pinned, 2) == expected["a"]
    monkeypatch.setenv("ARVCORE_TABLE_DB_GRACE", "0")
    tabledb.import_tables([b], layout=(2, 1, 4), url=store_url)
    ret = pinned.queryCaliTableVer()
    assert ret.RetCode == RetCode.ERROR_DB_FEEDBACK
    assert ret.RetMsg == ("the calibration table of %s at 28 GHz was replaced; parse again to "
                          "read the current one" % sn)
    assert pinned.parse(28) == RetType() and snapshot_of(pinned, 2) == expected["b"]


def test_layout_comes_from_the_rows_and_is_checked(store_url, tmp_path, monkeypatch):
    exe = os.environ.get("ARVCORE_VLNTABLE")
    sn = unique_sn()
    path = generate(tmp_path, sn, 2, 1, 8, 1)
    store = tabledb.open_store(store_url)
    assert tabledb.import_tables([path], url=store_url) == [RetType()]
    imported = [(t["layout"], t["imported"]) for t in store.tables() if t["sn"] == sn]
    assert [layout for layout, _ in imported] == ["2,1,8"]
    with pytest.raises(ValueError, match="layout 2,1,8, not the layout 4,1,4 given"):
        tabledb.import_tables([path], layout=(4, 1, 4), url=store_url)
    if exe:
        done = subprocess.run([exe, "db", "import", "--db", store_url, "--layout", "4,1,4",
                               str(path)], capture_output=True, text=True)
        assert done.returncode == 1 and "2,1,8" in done.stdout and "4,1,4" in done.stdout
        listed = subprocess.run([exe, "db", "list", "--db", store_url, "--json", sn],
                                capture_output=True, text=True, check=True)
        assert [t["layout"] for t in json.loads(listed.stdout)["tables"]] == [[2, 1, 8]]
    assert [(t["layout"], t["imported"]) for t in store.tables() if t["sn"] == sn] == imported
    local, _, web = managers(path, sn, (2, 1, 8), store_url, monkeypatch)
    assert snapshot_of(web, 2) == snapshot_of(local, 2)
    wrong = CalibrationTableManager(sn, 28, lambda: (4, 1, 4), is_web_mode=True)
    refused = RetType(RetCode.ERROR_DB_FEEDBACK, "the calibration table of %s at 28 GHz is for "
                      "the layout 2,1,8, not this device's 4,1,4" % sn)
    assert wrong.parse(28) == refused
    assert wrong.getDR() == refused and wrong.queryCaliTableVer() == refused


def make_read_only(path):
    """Makes `path` unwritable for this process (immutable as root, whom modes do not stop);
    answers the function that undoes it."""
    if os.geteuid() == 0:
        if subprocess.run(["chattr", "+i", str(path)], capture_output=True).returncode != 0:
            pytest.skip("the file system does not take the immutable flag")
        return lambda: subprocess.run(["chattr", "-i", str(path)], check=True)
    mode = path.stat().st_mode
    path.chmod(0o555 if path.is_dir() else 0o444)
    return lambda: path.chmod(mode)


def test_reading_creates_and_changes_nothing(tmp_path, monkeypatch):
    import sqlite3
    other, junk = tmp_path / "other" / "app.db", tmp_path / "junk" / "notes.db"
    other.parent.mkdir()
    junk.parent.mkdir()
    with sqlite3.connect(other) as c:
        c.execute("CREATE TABLE x(a)")
    junk.write_text("not a database\n" * 100)
    exe = os.environ.get("ARVCORE_VLNTABLE")
    for path in (other, junk):
        before = path.read_bytes()
        refused = re.escape("%s is not a table database" % path)
        with pytest.raises(ConnectionError, match=refused):
            tabledb.open_store(str(path)).tables()
        with pytest.raises(ConnectionError, match=refused):
            tabledb.open_store(str(path)).put_document("aakit", "K", {})
        if exe:
            done = subprocess.run([exe, "db", "list", "--db", str(path)], capture_output=True,
                                  text=True)
            assert done.returncode != 0 and "is not a table database" in done.stderr + done.stdout
        assert path.read_bytes() == before and os.listdir(path.parent) == [path.name]

    # A store this process cannot write (file or directory) is read without leaving files.
    sn = unique_sn()
    csv = generate(tmp_path, sn, 1, 1, 4, 1)
    for locked in ("file", "directory"):
        store = tmp_path / locked / "tables.db"
        store.parent.mkdir()
        tabledb.import_tables([csv], layout=(1, 1, 4), url=str(store))
        undo = make_read_only(store if locked == "file" else store.parent)
        try:
            local, _, web = managers(csv, sn, (1, 1, 4), str(store), monkeypatch)
            assert snapshot_of(web, 1) == snapshot_of(local, 1)
            assert [t["sn"] for t in tabledb.open_store(str(store)).tables()] == [sn]
            del web
            assert os.listdir(store.parent) == ["tables.db"]
        finally:
            undo()
        assert tabledb.import_tables([csv], layout=(1, 1, 4), url=str(store)) == [RetType()]


def signal_all(pids, sig):
    """Signals each process that still runs (a server process may end meanwhile)."""
    for pid in pids:
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass


def postgres_processes(data_dir):
    with open(os.path.join(data_dir, "postmaster.pid")) as f:
        postmaster = int(f.readline())
    children = []
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % entry) as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == postmaster:
                    children.append(int(entry))
        except (OSError, ValueError, IndexError):
            continue
    return [postmaster, *children]


def test_frozen_server_answers_within_its_timeout(pg_server, tmp_path, monkeypatch):
    if not pg_server.get("ARVCORE_PG_TEST_DIR"):
        pytest.skip("the test server was not started by scripts/pg-test-server.sh")
    url = pg_server["ARVCORE_TEST_PG_URL"]
    sn = unique_sn()
    tabledb.import_tables([generate(tmp_path, sn, 1, 1, 4, 1)], layout=(1, 1, 4), url=url)
    monkeypatch.setenv("ARVCORE_TABLE_DB", url + "?connect_timeout=2")
    monkeypatch.setenv("ARVCORE_TABLE_DB_QUERY_TIMEOUT", "1")
    m = CalibrationTableManager(sn, 28, lambda: (1, 1, 4), is_web_mode=True)
    assert m.parse(28) == RetType() and m.queryCaliTableVer() == RetType(data="3.0.0")
    frozen = postgres_processes(os.path.join(pg_server["ARVCORE_PG_TEST_DIR"], "data"))

    def thaw():
        signal_all(frozen, signal.SIGCONT)

    # A query that hangs returns when the server wakes: the watchdog is a process of its own,
    # since a hanging call may hold the interpreter.
    pids = " ".join(map(str, frozen))
    watchdog = subprocess.Popen(["sh", "-c", "sleep 30; kill -CONT %s" % pids])
    signal_all(frozen, signal.SIGSTOP)
    try:
        # A kept connection (the query's deadline), then a new one (the connect timeout).
        for op in (m.queryCaliTableVer, m.getDR):
            start = time.monotonic()
            assert op() == DOWN
            assert time.monotonic() - start < 10
    finally:
        thaw()
        watchdog.kill()
        watchdog.wait()
    assert m.parse(28) == RetType() and m.queryCaliTableVer() == RetType(data="3.0.0")


# A loopback relay to the test server, in a process of its own (a query that holds the
# interpreter must not hold the relay up). Each line read on stdin names the mode of every later
# connection, and the connections open then are cut: "relay", "stopped" (refused at once, as by
# a stopped server) or "silent" (accepted, never answered).
RELAY = """
import socket, sys, threading
target = (sys.argv[1], int(sys.argv[2]))
listener = socket.create_server(("127.0.0.1", 0))
mode, open_now = ["relay"], []

def cut(sock):
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass

def pipe(a, b):
    try:
        while data := a.recv(65536):
            b.sendall(data)
    except OSError:
        pass
    cut(a)
    cut(b)

def accept():
    while True:
        client, _ = listener.accept()
        if mode[0] == "stopped":
            client.close()
            continue
        open_now.append(client)
        if mode[0] == "relay":
            server = socket.create_connection(target)
            open_now.append(server)
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=pipe, args=(a, b), daemon=True).start()

threading.Thread(target=accept, daemon=True).start()
print(listener.getsockname()[1], flush=True)
for line in sys.stdin:
    mode[0] = line.strip()
    while open_now:
        cut(open_now.pop())
    print("ok", flush=True)
"""


class Proxy:
    """The relay above in front of the server of `url`; `url` of the proxy carries 2 s
    timeouts."""

    def __init__(self, url):
        parts = urllib.parse.urlsplit(url)
        self.proc = subprocess.Popen([sys.executable, "-c", RELAY, parts.hostname,
                                      str(parts.port)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        port = int(self.proc.stdout.readline())
        user = parts.netloc.rpartition("@")[0]
        self.url = urllib.parse.urlunsplit(parts._replace(
            netloc="%s@127.0.0.1:%d" % (user, port), query="query_timeout=2&connect_timeout=2"))

    def set(self, mode):
        self.proc.stdin.write(mode + "\n")
        self.proc.stdin.flush()
        assert self.proc.stdout.readline() == "ok\n"

    def close(self):
        self.proc.kill()
        self.proc.wait()


def test_a_failed_comdata_batch_never_answers_a_later_query(store_url, tmp_path, monkeypatch):
    # However the store fails a ComData batch of several boards, the queries after it answer
    # their own requests: the batch is dropped, and a parse clears whatever is held.
    sn = unique_sn()
    path = generate(tmp_path, sn, 2, 1, 4, 2)
    tabledb.import_tables([path], layout=(2, 1, 4), url=store_url)
    local, _, _ = managers(path, sn, (2, 1, 4), store_url, monkeypatch)
    args = chain_args(local._CaliTable, 2, 1, 4)
    proxy = Proxy(store_url) if "://" in store_url else None

    def remove_at_once():
        monkeypatch.setenv("ARVCORE_TABLE_DB_GRACE", "0")
        assert tabledb.open_store(store_url).remove(sn, 28.0)

    def import_again():
        tabledb.import_tables([path], layout=(2, 1, 4), url=store_url)
        monkeypatch.delenv("ARVCORE_TABLE_DB_GRACE")

    faults = {"table removed": (remove_at_once, import_again, True)}
    if proxy:
        faults["server stopped"] = (lambda: proxy.set("stopped"), lambda: proxy.set("relay"), False)
        faults["silent listener"] = (lambda: proxy.set("silent"), lambda: proxy.set("relay"), False)
    monkeypatch.setenv("ARVCORE_TABLE_DB", proxy.url if proxy else store_url)
    try:
        for name, (start, end, parse_again) in faults.items():
            web = CalibrationTableManager(sn, 28, lambda: (2, 1, 4), is_web_mode=True)
            assert web.parse(28) == RetType(), name
            start()
            try:
                assert web._getComData(*args) == [], name
            finally:
                end()
            if parse_again:
                assert web.parse(28) == RetType(), name
            for op in ("getDR", "getCOMDR", "getELEDR"):
                assert getattr(web, op)() == getattr(local, op)(), (name, op)
            assert same(web._getTC(), local._getTC()), name
            assert same(web._getComData(*args), local._getComData(*args)), name
    finally:
        if proxy:
            proxy.close()


STORE_OF_BEFORE = """
CREATE TABLE cali_tables(
  id INTEGER PRIMARY KEY, sn TEXT NOT NULL, freq REAL NOT NULL, version TEXT NOT NULL,
  rows INTEGER NOT NULL, imported TEXT NOT NULL, UNIQUE(sn, freq));
CREATE TABLE cali_units(
  table_id INTEGER NOT NULL, path TEXT NOT NULL, seq INTEGER NOT NULL, value TEXT NOT NULL,
  PRIMARY KEY(table_id, path)) WITHOUT ROWID;
CREATE TABLE documents(
  kind TEXT NOT NULL, key TEXT NOT NULL, seq INTEGER NOT NULL, value TEXT NOT NULL,
  PRIMARY KEY(kind, key));
"""


def test_a_store_made_before_is_read_as_it_is_and_extended_at_its_first_write(tmp_path,
                                                                              monkeypatch):
    import sqlite3
    sn = unique_sn()
    a, b = (generate(tmp_path / d, sn, 2, 1, 4, 2, seed=seed) for d, seed in (("a", 1), ("b", 2)))
    new, old = tmp_path / "new.db", tmp_path / "old.db"
    tabledb.import_tables([a], layout=(2, 1, 4), url=str(new))
    c = sqlite3.connect(old)
    c.execute("PRAGMA journal_mode=WAL")
    c.executescript(STORE_OF_BEFORE)
    c.execute("ATTACH ? AS n", (str(new),))
    c.execute("INSERT INTO cali_tables SELECT id, sn, freq, version, rows, imported "
              "FROM n.cali_tables")
    c.execute("INSERT INTO cali_units SELECT * FROM n.cali_units")
    c.commit()
    c.close()

    def schema():
        with sqlite3.connect(old) as s:
            return sorted(s.execute("SELECT name, sql FROM sqlite_master").fetchall())

    before = schema()
    local, _, pinned = managers(a, sn, (2, 1, 4), str(old), monkeypatch)
    assert pinned.queryCaliTableVer() == RetType(data="3.0.0") and schema() == before
    assert tabledb.import_tables([b], layout=(2, 1, 4), url=str(old)) == [RetType()]
    assert snapshot_of(pinned, 2) == snapshot_of(local, 2)  # the import of before, retired
    local_b, _, current = managers(b, sn, (2, 1, 4), str(old), monkeypatch)
    assert snapshot_of(current, 2) == snapshot_of(local_b, 2)
    assert [t["layout"] for t in tabledb.open_store(str(old)).tables()] == ["2,1,4"]
