# Cases that only a WebDAV share has, sourced by skarvo_e2e.sh with
# E2E_REMOTE=webdav once the Apache fixture runs; they use its helpers.
WEBDAV_CASES=(dav_names dav_other_clients dav_refusals dav_restart dav_memory)

has_size() { [ "$(stat -c %s "$1" 2>/dev/null || echo -1)" -eq "$2" ]; }

dav_url() { echo "http://127.0.0.1:$DAV_PORT/dav/$1"; }

# Mounts with a config whose change interval is $1 ms, and more options.
up_polling() {
  local interval=$1
  shift
  echo "{\"fs\": {\"changes\": \"$interval\"}}" > "$WORK/config.json"
  up --config "$WORK/config.json" "$@"
}

case_dav_names() {
  mkdir -p "$REMOTE/many"
  for i in $(seq -w 1 2000); do : > "$REMOTE/many/entry-$i.txt"; done
  echo served > "$REMOTE/server #1 100% ü.txt"
  up
  [ "$(ls "$MNT/many" | grep -c '^entry-')" -eq 2000 ] || fail "the folder lists $(ls "$MNT/many" | grep -c '^entry-') of 2000"
  [ "$(find "$MNT/many" -name 'entry-*' -size 0 | wc -l)" -eq 2000 ] || fail "stat of 2000 entries"
  [ "$(cat "$MNT/server #1 100% ü.txt")" = served ] || fail "a server-made awkward name"
  local names=("a b.txt" "100%.txt" "#hash" "what?.txt" "a+b" "x&y=z" "한국어 파일.txt" "café déjà vu.txt")
  mkdir "$MNT/odd #1 %20 ?"
  for name in "${names[@]}"; do
    echo "$name" > "$MNT/odd #1 %20 ?/$name"
    mv "$MNT/odd #1 %20 ?/$name" "$MNT/odd #1 %20 ?/$name.renamed"
  done
  down
  for name in "${names[@]}"; do
    [ "$(cat "$REMOTE/odd #1 %20 ?/$name.renamed")" = "$name" ] || fail "'$name' on the server"
    [ ! -e "$REMOTE/odd #1 %20 ?/$name" ] || fail "'$name' left after the rename"
  done
  up
  for name in "${names[@]}"; do
    [ "$(cat "$MNT/odd #1 %20 ?/$name.renamed")" = "$name" ] || fail "'$name' read back"
    rm "$MNT/odd #1 %20 ?/$name.renamed"
  done
  rmdir "$MNT/odd #1 %20 ?"
  down
  [ ! -e "$REMOTE/odd #1 %20 ?" ] || fail "the awkward folder was not deleted"
  no_leftovers
}

case_dav_other_clients() {
  echo "first version" > "$REMOTE/shared.txt"
  up_polling 2000
  [ "$(cat "$MNT/shared.txt")" = "first version" ] || fail "first read"
  sleep 1.1  # so that the server's time moves on too
  echo "the other client's longer version" > "$WORK/theirs.txt"
  curl -sf -T "$WORK/theirs.txt" "$(dav_url shared.txt)" || fail "curl -T"
  # Seen at the next poll, within the change interval and a margin for a
  # loaded machine.
  wait_for 100 cmp -s "$MNT/shared.txt" "$WORK/theirs.txt" \
    || fail "the volume shows '$(cat "$MNT/shared.txt")'"
  down

  # A local edit begun before another client's change: no poll comes between.
  echo "base" > "$REMOTE/edited.txt"
  up_polling 600000
  [ "$(cat "$MNT/edited.txt")" = base ] || fail "base read"
  exec 3<> "$MNT/edited.txt"
  echo "local edit" >&3
  echo "their edit, kept" > "$WORK/theirs.txt"
  curl -sf -T "$WORK/theirs.txt" "$(dav_url edited.txt)" || fail "curl -T"
  exec 3>&-
  # Saved at once, not after the retries' pauses.
  wait_for 50 test -f "$CACHE/recovered/edited.txt" || fail "the local edit was not saved"
  grep -q "local edit" "$CACHE/recovered/edited.txt" || fail "the saved data"
  [ "$(cat "$REMOTE/edited.txt")" = "their edit, kept" ] || fail "the server lost the other edit"
  grep -q "SHARING_VIOLATION" "$WORK/skarvo.log" || fail "the conflict is not logged"
  down
}

# Starts skarvo expecting it to refuse: sets REFUSAL to its one line of
# standard error and fails unless it exits non-zero within 30 s.
refused() {
  local status=0
  timeout 30 "$SKARVO" mount --cache-dir "$CACHE" --log-file "$WORK/refused.log" "$@" "$MNT" \
    2> "$WORK/refusal.txt" || status=$?
  REFUSAL=$(grep -v '^ExportService' "$WORK/refusal.txt")
  [ "$status" -ne 0 ] && [ "$status" -ne 124 ] || fail "skarvo exited with $status"
  [ "$(echo "$REFUSAL" | wc -l)" -eq 1 ] || fail "not one line: $REFUSAL"
  if grep -rqF "$DAV_PASSWORD" "$WORK/refusal.txt" "$WORK/refused.log" 2>/dev/null; then
    fail "the password shows in a message"
  fi
}

case_dav_refusals() {
  local auth=webdav://$DAV_USER@127.0.0.1:$DAV_PORT/auth
  mkdir -p "$MNT"
  SKARVO_WEBDAV_PASSWORD=wrong refused "$auth"
  [[ $REFUSAL == *127.0.0.1:$DAV_PORT*401* ]] || fail "wrong password: $REFUSAL"
  refused "webdav://$DAV_USER:$DAV_PASSWORD@127.0.0.1:$DAV_PORT/auth"
  [[ $REFUSAL == *password* ]] || fail "password in the address: $REFUSAL"
  printf '%s\n' "$DAV_PASSWORD" > "$WORK/password"
  chmod 644 "$WORK/password"
  refused --password-file "$WORK/password" "$auth"
  [[ $REFUSAL == *chmod* ]] || fail "open password file: $REFUSAL"
  refused "webdavs://127.0.0.1:$DAV_TLS_PORT/dav"
  [[ $REFUSAL == *certificate* ]] || fail "untrusted certificate: $REFUSAL"

  chmod 600 "$WORK/password"
  REMOTE_ARG=$auth up --password-file "$WORK/password"
  echo private > "$MNT/p.txt"
  ! grep -qF "$DAV_PASSWORD" "/proc/$PID/cmdline" || fail "the password is in the process list"
  down
  [ "$(cat "$DAV_ROOT/auth/p.txt")" = private ] || fail "the write through Basic authentication"
  REMOTE_ARG=webdavs://127.0.0.1:$DAV_TLS_PORT/dav up --insecure
  echo tls > "$MNT/t.txt"
  down
  [ "$(cat "$REMOTE/t.txt")" = tls ] || fail "the write over TLS"
}

case_dav_restart() {
  head -c $((512 * 1024 * 1024)) /dev/urandom > "$WORK/new.bin"
  echo "old version" > "$REMOTE/big.bin"
  local old
  old=$(sha256sum < "$REMOTE/big.bin")
  up
  cat "$MNT/big.bin" > /dev/null
  cp "$WORK/new.bin" "$MNT/big.bin"
  # Stopped while the server writes the upload's body.
  wait_for 300 compgen -G "$REMOTE/.davfs.tmp*" > /dev/null || fail "the upload did not start"
  dav_stop
  local now
  now=$(sha256sum < "$REMOTE/big.bin")
  [ "$now" = "$old" ] || fail "the file on the server is half-written"
  rm -f "$REMOTE"/.davfs.tmp*  # what the killed server left behind
  sleep 1
  dav_restart_after_stop || fail "the server did not start again"
  # Retried after 1, 2, 4... s: it lands without a recovery copy.
  wait_for 600 has_size "$REMOTE/big.bin" $((512 * 1024 * 1024)) \
    || fail "the upload was not retried"
  down
  same_file "$WORK/new.bin" "$REMOTE/big.bin"
  [ ! -e "$CACHE/recovered/big.bin" ] || fail "saved although the retry succeeded"
  # One warning when the server goes, one when it is back.
  [ "$(grep -c 'warning  webdav: http://127.0.0.1:[0-9]* cannot be reached' "$WORK/skarvo.log")" -eq 1 ] &&
    [ "$(grep -c 'warning  webdav: http://127.0.0.1:[0-9]* answers again' "$WORK/skarvo.log")" -eq 1 ] ||
    fail "the log: $(grep 'warning  webdav' "$WORK/skarvo.log" | head -5)"
  rm -f "$WORK/new.bin"
}

case_dav_memory() {
  up
  head -c $((1024 * 1024 * 1024)) /dev/urandom | tee "$MNT/huge.bin" | sha256sum > "$WORK/huge.sum"
  local peak=0 rss
  for _ in $(seq 1 1200); do
    rss=$(awk '/^VmRSS/ {print $2}' "/proc/$PID/status")
    [ "$rss" -gt "$peak" ] && peak=$rss
    has_size "$REMOTE/huge.bin" $((1024 * 1024 * 1024)) && break
    sleep 0.1
  done
  down
  echo "peak resident memory during the upload: $peak KiB"
  # AddressSanitizer keeps freed memory in quarantine: no bound then.
  if grep -q __asan_init "$SKARVO"; then
    echo "(no bound under AddressSanitizer)"
  else
    [ "$peak" -lt $((100 * 1024)) ] || fail "skarvo held $peak KiB"
  fi
  [ "$(sha256sum < "$REMOTE/huge.bin")" = "$(cat "$WORK/huge.sum")" ] || fail "the stored file differs"
  rm -f "$REMOTE/huge.bin"
  rm -rf "$CACHE"
}
