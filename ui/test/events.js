import { fireEvent as dispatch } from '@testing-library/dom';
import { act } from '@testing-library/preact';

// fireEvent as React's testing library has it, for a page running on Preact: each
// event's updates are rendered before it returns, and `change` reaches the handlers
// a browser would call when the user commits a value. Preact listens for `input` on
// text fields and sliders and for `change` on selects, check boxes and radios; a
// browser fires both, so both are fired.
export const fireEvent = (element, event) => fire(() => dispatch(element, event));
for (const key of Object.keys(dispatch))
  fireEvent[key] = (element, init) =>
    fire(() => {
      if (key === 'change') {
        const changed = dispatch.change(element, init);
        dispatch.input(element);
        return changed;
      }
      return dispatch[key](element, init);
    });

function fire(run) {
  let result;
  act(() => {
    result = run();
  });
  return result;
}
