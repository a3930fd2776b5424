import { Store, type BridgeClient, type ConnectionStatus } from '../bridge';

/**
 * The page's link to the hall's program as the screens need it: whether it was ever open (the
 * start-up gates wait for that), whether it is down now (the banner), and what went wrong before
 * it ever opened (the start-up message instead of an endless busy ring).
 */
export interface LinkState {
  everOpen: boolean;
  down: boolean;
  /** Set once an attempt failed before the first open. */
  startFailed: boolean;
  /** The page was opened without the access token, so no attempt can succeed. */
  noToken: boolean;
  /** Failed attempts since the link was last open. */
  failures: number;
}

/**
 * After this many failed attempts in a row (some 15 s of back-off) the banner adds how to get back:
 * a program that was restarted has a new address (its access token), which the page cannot guess.
 */
export const LONG_DROP_FAILURES = 5;

export const linkStore = new Store<LinkState>({ everOpen: false, down: false, startFailed: false, noToken: false, failures: 0 });

export function linkAfter(state: LinkState, status: ConnectionStatus, detail?: string): LinkState {
  if (status === 'open') return { everOpen: true, down: false, startFailed: false, noToken: false, failures: 0 };
  // "connecting" between retries keeps the picture of the last failure.
  if (status === 'connecting') return state;
  return {
    everOpen: state.everOpen,
    down: true,
    startFailed: state.startFailed || !state.everOpen,
    noToken: detail === 'no-token',
    failures: state.failures + 1,
  };
}

/** Follows a client's connection for the rest of the run. */
export function watchLink(client: BridgeClient): () => void {
  const follow = (s: ConnectionStatus, detail?: string) => linkStore.update((st) => linkAfter(st, s, detail));
  follow(client.status, client.statusDetail);
  return client.onStatus(follow);
}
