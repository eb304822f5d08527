"""Table database access for web mode.

One database holds everything a web-mode device reads: calibration tables (answered to the
calibration manager through ``arvcore.db.VLNDBQueryer``), antenna-kit records (through
``kit_functions``) and beam tables (through ``beam_callbacks``).

    from arvcore import db
    db.import_tables(["files/D2230E013-28_28GHz.csv"], layout=(4, 1, 4))
    fetch, forward = db.kit_functions()
    load, save = db.beam_callbacks("D2230E013-28")

``url`` is a SQLite path (``./PATH`` for a relative one that begins "NAME:" or holds "@"
before its first "/"), ``sqlite:///PATH``, ``postgresql://user:password@host/db`` (write "@" and "/" in the user,
password and parameters as %40 and %2F) or a libpq connection string
``"host=HOST dbname=DB user=USER password=..."``, white space around it ignored; None means
``ARVCORE_TABLE_DB``, else ``calibration.db`` in the data directory. Any other form is refused
with ValueError that shows the locator nowhere, and no message, log record or exception shows a
password. Timeouts (``query_timeout``, ``connect_timeout``, in the locator or the environment)
are numbers of seconds above 0; others are refused with ValueError naming the setting.
"""

from arvcore.db.store import (
    beam_callbacks,
    import_beam_file,
    import_tables,
    kit_functions,
    open_store,
)

__all__ = ["beam_callbacks", "import_beam_file", "import_tables", "kit_functions", "open_store"]
