"""The PostgreSQL log recorder against a real server: a throwaway cluster of the test session."""

import contextlib
import logging
import subprocess
import sys
import textwrap
import threading
import time
import uuid

import psycopg
import pytest

from pg_cluster import Cluster
from telem_pyb import TelemException, TsPoint
from telem_pyb_log import PostgresRecorder
from telem_pyb_log.postgres import read_rows

SERIES = {"tsid": "7", "tsname": "cabin.temperature", "btype": "float", "units": "degC", "origin": "test"}


@pytest.fixture
def table():
    return f"log_{uuid.uuid4().hex[:12]}"


def wait_for(condition, timeout=60):
    """Waits until `condition()` holds (the writer works on its own thread)."""
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "the condition did not come true"
        time.sleep(0.01)


def values(server, table, tsname=None):
    return [row[2] for row in read_rows(server.conninfo, tsname, table=table)]


def test_100000_values_become_100000_rows_in_order(server, table):
    n = 100_000
    with PostgresRecorder(server.conninfo, table=table) as rec:
        rec.record_metadata_kv(SERIES)
        for i in range(n):
            rec.record_value(i)
    assert values(server, table) == [str(i) for i in range(n)]


def test_two_processes_write_one_table(server, table):
    code = textwrap.dedent(f"""
        import sys
        from telem_pyb_log import PostgresRecorder
        with PostgresRecorder({server.conninfo!r}, table={table!r}, batch_size=200) as rec:
            rec.record_metadata_kv({{"tsname": sys.argv[1]}})
            for i in range(5000):
                rec.record_value(i)
    """)
    procs = [subprocess.Popen([sys.executable, "-c", code, f"process.{p}"], stderr=subprocess.PIPE, text=True)
             for p in range(2)]
    for proc in procs:
        _, err = proc.communicate(timeout=120)
        assert proc.returncode == 0, err
    for p in range(2):
        assert values(server, table, f"process.{p}") == [str(i) for i in range(5000)]


def test_server_restart_mid_stream_loses_and_duplicates_nothing(server, table):
    n = 3000
    with PostgresRecorder(server.conninfo, table=table, batch_size=100, max_delay=3600) as rec:
        rec.record_metadata_kv(SERIES)
        for i in range(n):
            if i == 1000:
                server.stop("immediate")  # a crash: the connection drops without notice
            if i == 2000:
                server.start()
            rec.record_value(i)  # never raises: the writer retries
    assert values(server, table) == [str(i) for i in range(n)]
    assert rec.stats.failed_writes > 0 and rec.stats.written == n


def sql(server, statement):
    with psycopg.connect(server.conninfo, autocommit=True) as conn:
        conn.execute(statement)


def commit_waits(server, table):
    """True once a commit waits for the standby: the server applies a reload
    of its settings a little later. The probe cancels its own wait (which
    leaves its commit done; statement_timeout does not end such a wait)."""
    with psycopg.connect(server.conninfo, autocommit=True) as conn:
        cancel = threading.Timer(0.3, conn.cancel)
        cancel.start()
        started = time.monotonic()
        conn.execute(f"INSERT INTO {table}_probe VALUES (1)")
        waited = time.monotonic() - started >= 0.3
        cancel.cancel()
        cancel.join()
        return waited


def test_a_batch_committed_in_doubt_is_not_stored_twice(server, table):
    # With a synchronous standby that never answers, COMMIT commits locally and
    # then waits; the recorder gives up after write_timeout, not knowing that
    # the batch is stored, and retries. Once the standby is no longer waited
    # for, the first commit completes.
    rec = PostgresRecorder(server.conninfo, table=table, batch_size=10, max_delay=3600, write_timeout=1)
    rec.record_metadata_kv(SERIES)
    sql(server, f"CREATE TABLE {table}_probe (n int)")
    sql(server, "ALTER SYSTEM SET synchronous_standby_names = 'nobody'")
    sql(server, "SELECT pg_reload_conf()")
    try:
        wait_for(lambda: commit_waits(server, table))
        for i in range(10):
            rec.record_value(i)
        wait_for(lambda: rec.stats.failed_writes >= 2)
        assert "did not answer within 1 s" in rec.stats.last_error
    finally:
        sql(server, "ALTER SYSTEM RESET synchronous_standby_names")
        sql(server, "SELECT pg_reload_conf()")
    wait_for(lambda: values(server, table) == [str(i) for i in range(10)])
    for i in range(10, 25):
        rec.record_value(i)
    rec.close()
    assert values(server, table) == [str(i) for i in range(25)]
    assert rec.stats.written == 25


@pytest.mark.parametrize(
    "conninfo, shown",
    [
        pytest.param("host=/nonexistent dbname=postgres password=secret", "host=/nonexistent",
                     id="no server at the address"),
        pytest.param("{host} dbname=missing user=postgres password=secret", "dbname=missing",
                     id="a database that does not exist"),
        pytest.param("host = = secret", "unparsable", id="a malformed string"),
    ],
)
def test_a_connection_string_that_does_not_work_fails_at_construction(server, conninfo, shown):
    conninfo = conninfo.format(host=f"host={server.dir}")
    with pytest.raises(TelemException, match="PostgresRecorder: cannot connect to log_points on PostgreSQL") as info:
        PostgresRecorder(conninfo)
    assert shown in str(info.value)
    assert "secret" not in str(info.value)


@pytest.mark.parametrize("field", ["value", "mtime"])
@pytest.mark.parametrize(
    "text",
    ["tab\there", "line\nbreak", "carriage\rreturn", "back\\slash", "\\N", "\\.", "température ✓"],
    ids=repr,
)
def test_texts_arrive_unchanged(server, table, field, text):
    with PostgresRecorder(server.conninfo, table=table) as rec:
        rec.record_metadata_kv({**SERIES, "units": text})
        point = TsPoint()
        point.value = 1
        setattr(point, field, text)
        rec.record_point(point)
    ((mtime, _, value, _, units, _, _),) = read_rows(server.conninfo, table=table)
    assert {"value": value, "mtime": mtime}[field] == text and units == text


@pytest.mark.parametrize("field", ["value", "mtime"])
def test_a_text_with_a_nul_character_is_refused_and_the_stream_goes_on(server, table, field):
    point = TsPoint()
    point.value = 1
    setattr(point, field, "a\x00b")
    with PostgresRecorder(server.conninfo, table=table, batch_size=1) as rec:
        rec.record_metadata_kv(SERIES)
        rec.record_value(0)
        with pytest.raises(TelemException, match="cannot hold the NUL character; the point is refused"):
            rec.record_point(point)
        rec.record_value(2)
    assert values(server, table) == ["0", "2"]


def test_native_producer_threads_feed_a_postgres_recorder(server, table):
    telem_producer = pytest.importorskip("telem_producer", reason="the producer example is built by `make producer`")
    workers, samples = 4, 2000
    with PostgresRecorder(server.conninfo, table=table, batch_size=500) as rec:
        assert telem_producer.produce(rec, {"tsname": "producer"}, workers, samples) == workers * samples
    expected = sorted(w * 1_000_000 + i for w in range(workers) for i in range(samples))
    assert sorted(map(int, values(server, table))) == expected


def test_the_recorders_commits_are_durable_whatever_the_servers_default():
    # A server whose default is synchronous_commit=off confirms commits
    # before they are on disk, and an immediate shutdown loses the last
    # ones; the recorder's own session commits synchronously, so that rows a
    # spool lets go of are on the server's disk.
    cluster = Cluster()
    try:
        cluster.start("synchronous_commit=off", "wal_writer_delay=10000ms", "wal_writer_flush_after=0")
        rec = PostgresRecorder(cluster.conninfo, table="durable", batch_size=100, max_delay=3600)
        rec.record_metadata_kv(SERIES)
        for i in range(300):
            rec.record_value(i)
        rec.flush()
        cluster.stop("immediate")
        cluster.start()
        assert values(cluster, "durable") == [str(i) for i in range(300)]
        rec.close()
    finally:
        cluster.remove()



def replicated(standby, table):
    """The values the standby has replayed so far; none while it has not replayed the table itself."""
    try:
        return values(standby, table)
    except TelemException:
        return []

def test_a_failover_to_a_standby_that_lacks_confirmed_rows_is_reported_and_delivery_goes_on():
    primary = Cluster()
    standby = None
    try:
        primary.start()
        standby = Cluster(standby_of=primary)
        standby.start()
        conninfo = (f"host={primary.dir},{standby.dir} dbname=postgres user=postgres "
                    "target_session_attrs=read-write")
        rec = PostgresRecorder(conninfo, table="behind", batch_size=100, max_delay=3600, connect_timeout=2,
                               write_timeout=2)
        rec.record_metadata_kv(SERIES)
        for i in range(100):
            rec.record_value(i)
        rec.flush()
        wait_for(lambda: len(replicated(standby, "behind")) == 100)
        standby.stop()  # the standby falls behind: the next rows are on the primary only
        for i in range(100, 300):
            rec.record_value(i)
        rec.flush()
        primary.stop("immediate")
        standby.start()
        standby.promote()
        with _logged_errors() as errors:
            for i in range(300, 400):
                rec.record_value(i)
            rec.close()
        assert values(standby, "behind") == [str(i) for i in [*range(100), *range(300, 400)]]
        (error,) = errors
        assert ("the server lost 200 rows that it had confirmed: rows 101 to 300 of this recorder are not in "
                "behind on PostgreSQL") in error
        # Every row recorded is accounted for once: the lost ones are not written.
        s = rec.stats
        assert (s.recorded, s.written, s.lost, s.pending) == (400, 200, 200, 0)
    finally:
        if standby is not None:
            standby.remove()
        primary.remove()


@contextlib.contextmanager
def _logged_errors():
    errors = []
    handler = logging.Handler(logging.ERROR)
    handler.emit = lambda record: errors.append(record.getMessage())
    logger = logging.getLogger("telem_pyb_log")
    logger.addHandler(handler)
    try:
        yield errors
    finally:
        logger.removeHandler(handler)


@pytest.mark.parametrize(
    "conninfo",
    [
        "host=/nonexistent dbname=postgres password=s3cr3t",
        "postgresql://someone:s3cr3t@/postgres?host=/nonexistent",
        "postgresql://someone:s3cr3t@localhost:notaport/postgres",
        "postgresql://someone:s3cr3t@[::1/postgres",
        "password=s3cr3t host = =",
        "dbname=postgresql://someone:s3cr3t@/postgres?host=/nonexistent",
        "dbname='host=/nonexistent user=someone password=s3cr3t'",
        "dbname='host=/nonexistent password = \\'s3cr3t \\\\\\' s3cr3t\\' user=someone'",
    ],
    ids=["a key-value string", "a URI", "a URI with a bad port", "a malformed URI", "a malformed string",
         "a URI as the dbname", "a key-value string as the dbname", "a quoted password in the dbname"],
)
def test_no_message_shows_the_password(conninfo):
    for call in (lambda: PostgresRecorder(conninfo, connect_timeout=2), lambda: read_rows(conninfo)):
        with pytest.raises(TelemException) as info:
            call()
        assert "s3cr3t" not in str(info.value)
        assert info.value.__cause__ is None and (info.value.__context__ is None or info.value.__suppress_context__)


def test_the_messages_of_a_failing_write_do_not_show_the_password(server, table, caplog):
    rec = PostgresRecorder(f"{server.conninfo} password=s3cr3t", table=table, batch_size=10, connect_timeout=1)
    rec.record_metadata_kv(SERIES)
    server.stop("immediate")
    try:
        for i in range(10):
            rec.record_value(i)
        wait_for(lambda: rec.stats.failed_writes >= 2)
    finally:
        server.start()
    rec.close()
    assert "s3cr3t" not in rec.where + rec.stats.last_error + "".join(r.getMessage() for r in caplog.records)
    assert values(server, table) == [str(i) for i in range(10)]


@pytest.mark.parametrize(
    "name, prepare, message",
    [
        ("x" * 54, None, "the table name x{54} is too long: the name of its ledger, x{54}_delivered, would be 64 bytes"),
        ("x" * 64, None, "the table name x{64} is longer than the 63 bytes that PostgreSQL allows"),
        ("mine_delivered", "CREATE TABLE mine (id bigint, mtime text, tsname text, value text, btype text, units text, "
         "comment text, origin text)", "the table name mine_delivered is the name of the ledger of the log table mine"),
        ("odd", "CREATE TABLE odd (id bigint, mtime timestamptz, note text NOT NULL)",
         r"the table odd on PostgreSQL exists with other columns \(mtime is timestamp with time zone, not text; note "
         r"needs a value that log records do not give; there is no column tsname"),
        ("owned", "CREATE TABLE owned_delivered (id bigint, mtime text)",
         r"the table owned needs owned_delivered as its ledger, which exists as another table \(there is no column "
         r"recorder_id; there is no column stored\)"),
    ],
    ids=["a name too long for its ledger", "a name too long", "the ledger of another table", "a table of other columns",
         "a ledger name taken by another table"],
)
def test_a_table_that_cannot_be_the_recorders_is_refused_at_construction(server, name, prepare, message):
    if prepare:
        sql(server, prepare)
    with pytest.raises(TelemException, match=f"^PostgresRecorder: {message}"):
        PostgresRecorder(server.conninfo, table=name)


def test_a_ledger_changed_under_an_open_connection_is_caught_before_the_batch_is_written(server, table):
    rec = PostgresRecorder(server.conninfo, table=table, batch_size=10, max_delay=3600)
    rec.record_metadata_kv(SERIES)
    for i in range(10):
        rec.record_value(i)
    rec.flush()
    sql(server, f"UPDATE {table}_delivered SET stored = stored - 4")  # as a server that lost 4 rows would show
    with _logged_errors() as errors:
        for i in range(10, 20):
            rec.record_value(i)
        rec.close()
    assert values(server, table) == [str(i) for i in range(20)]  # the batch once, after the refused attempt
    assert "does not show 10 rows of this recorder; the batch is not written" in rec.stats.last_error
    (error,) = errors
    assert "the server lost 4 rows that it had confirmed: rows 7 to 10 of this recorder" in error
    # As far as the ledger says, 4 of the 20 are not in the table: counted lost, not written.
    assert (rec.stats.written, rec.stats.lost, rec.stats.failed_writes, rec.stats.pending) == (16, 4, 1, 0)
