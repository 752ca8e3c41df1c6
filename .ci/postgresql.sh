# A throwaway PostgreSQL server for the record-store tests, sourced by .ci/run.
#
# start_postgresql starts a server of Debian's PostgreSQL (installed with apt-get where `pg_config
# --bindir` holds no server) on a free port of 127.0.0.1, in a temporary folder, as an unprivileged
# user (the server refuses to run as root), with a password drawn for this run and PostgreSQL's stock
# settings (max_connections 100: the library keeps within them); it exports VAXO_TEST_PG_DSN, the
# administrator's URL the tests create their databases from. When the calling shell exits, whether
# the run passed or failed, it stops the server, prints the server's log if the run or the server's
# start failed, removes the folder, and removes the system user "postgres" if it made it (Debian's
# package makes that user too, and then it stays). The tests of a server's faults start servers of
# their own as that user, so it lives as long as the run.

_pg_bindir() {
    local bindir
    bindir=$(pg_config --bindir 2>/dev/null || true)
    if [ -n "${bindir}" ] && [ -x "${bindir}/postgres" ]; then
        echo "${bindir}"
        return
    fi
    # Debian keeps each major version's server under /usr/lib/postgresql/<major>/bin: the newest.
    ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1
}

_pg_free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

start_postgresql() {
    PG_BIN=$(_pg_bindir)
    if [ -z "${PG_BIN}" ] || [ ! -x "${PG_BIN}/postgres" ]; then
        apt-get update
        DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends postgresql
        PG_BIN=$(_pg_bindir)
    fi
    PG_AS=()
    PG_MADE_USER=
    if [ "$(id -u)" = 0 ]; then
        # Debian's package makes the user "postgres"; elsewhere a system user of the CI's own.
        if ! id -u postgres >/dev/null 2>&1; then
            useradd --system --no-create-home postgres
            PG_MADE_USER=postgres
        fi
        PG_AS=(runuser -u postgres --)
    fi
    PG_DIR=$(mktemp -d /tmp/vaxo-ci-pg.XXXXXX)
    trap stop_postgresql EXIT
    local password port
    password=$(python3 -c 'import secrets; print(secrets.token_hex(16))')
    port=$(_pg_free_port)
    printf '%s\n' "${password}" > "${PG_DIR}/password"
    [ "${#PG_AS[@]}" = 0 ] || chown -R postgres "${PG_DIR}"
    "${PG_AS[@]}" "${PG_BIN}/initdb" -D "${PG_DIR}/data" -U vaxo --auth=scram-sha-256 \
        --pwfile="${PG_DIR}/password" >"${PG_DIR}/initdb.log"
    rm -f "${PG_DIR}/password"
    "${PG_AS[@]}" "${PG_BIN}/pg_ctl" -D "${PG_DIR}/data" -l "${PG_DIR}/server.log" -w \
        -o "-p ${port} -k ${PG_DIR} -c listen_addresses=127.0.0.1" start
    export VAXO_TEST_PG_DSN="postgresql+psycopg://vaxo:${password}@127.0.0.1:${port}/postgres"
    echo "ci: PostgreSQL $("${PG_BIN}/postgres" --version | awk '{print $3}') on 127.0.0.1:${port}"
}

stop_postgresql() {
    local status=$?
    if [ -n "${PG_DIR:-}" ] && [ -d "${PG_DIR}/data" ]; then
        "${PG_AS[@]}" "${PG_BIN}/pg_ctl" -D "${PG_DIR}/data" -m fast -w stop || true
    fi
    if [ "${status}" != 0 ] && [ -n "${PG_DIR:-}" ]; then
        for log in "${PG_DIR}/initdb.log" "${PG_DIR}/server.log"; do
            if [ -f "${log}" ]; then
                echo "ci: ${log} (the run failed):"
                cat "${log}"
            fi
        done
    fi
    [ -z "${PG_DIR:-}" ] || rm -rf "${PG_DIR}"
    [ -z "${PG_MADE_USER:-}" ] || userdel "${PG_MADE_USER}" || true
    return "${status}"
}
