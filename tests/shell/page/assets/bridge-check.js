// A stand-in page for builds without the real one: proves that the document, a
// module script, a style sheet and an image come from the embedded table, and shows
// what the bridge offers.
const root = document.getElementById('root');
const heading = document.createElement('h1');
heading.textContent = 'Orrisdune';
const status = document.createElement('p');
status.className = 'status';
status.textContent = typeof window.__ORRISDUNE__ === 'object' ? 'bridge ready' : 'no bridge';
const icon = document.createElement('img');
icon.src = '/favicon.png';
icon.alt = '';
icon.width = 64;
root.append(heading, status, icon);
