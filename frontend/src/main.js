import './styles.css';
import { windowLabel } from './shell.js';
import { viewForLabel } from './views.js';

const app = document.getElementById('app');
const view = viewForLabel(windowLabel());
app.dataset.view = view;
const heading = document.createElement('h1');
heading.textContent = `Tarnwick Companion: ${view}`;
app.replaceChildren(heading);
document.documentElement.dataset.ready = 'true';
