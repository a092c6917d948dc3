import { useRef } from 'react';

// A ref that always holds the value of the last render, for handlers that outlive it
// (event subscriptions, calls that complete later).
export function useLatest(value) {
  const ref = useRef(value);
  ref.current = value;
  return ref;
}
