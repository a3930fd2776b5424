import './shell.css';
export { App } from './App';
export { navigate, goBack, routeStore, resolveRoute } from './router';
export { playChime } from './chime';
export { linkStore, watchLink, linkAfter, type LinkState } from './link';
