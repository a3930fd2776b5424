import './floor.css';
export { FloorPage } from './FloorPage';
export { TimerDisplay } from './TimerDisplay';
export { countdown, elapsedText } from './timer';
